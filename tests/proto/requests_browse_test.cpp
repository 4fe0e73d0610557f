// Folder browsing requests: fields, presence and the array form.
#include "proto/request.hpp"
#include "request_rows.hpp"

using namespace proto_test;

// Rows pair a request text with the line it should decode to, and end in one of three ways. A good
// request prints its fields, with `-` for an optional one that has no value. An object with a
// usable id but a bad field gives refused(id, op). A negative or fractional id, or an array of the
// wrong length, gives "silent".
TEST(RequestsBrowse, FieldsAndPresence) {
  // A left-out or null path prints `-`, but include_files falls back to false when left out and
  // refuses null. Paths come through as sent: the two spaces and the `..` segments stay. An
  // unknown key such as x is skipped, while a repeated path is refused.
  check({
      {R"({"op":"check_dirs","id":1,"dirs":[]})", "check_dirs id=1 dirs=[]"},
      {R"({"op":"check_dirs","id":1,"dirs":["/a","/b c"]})", "check_dirs id=1 dirs=[/a,/b c]"},
      {R"({"op":"check_dirs","id":1})", refused(1, "check_dirs")},
      {R"({"op":"check_dirs","id":1,"dirs":null})", refused(1, "check_dirs")},
      {R"({"op":"check_dirs","id":1,"dirs":["/a",5]})", refused(1, "check_dirs")},
      {R"({"op":"check_dirs","id":1,"dirs":"/a"})", refused(1, "check_dirs")},

      {R"({"op":"browse_dir","id":2})", "browse_dir id=2 path=-"},
      {R"({"op":"browse_dir","id":2,"path":null})", "browse_dir id=2 path=-"},
      {R"({"op":"browse_dir","id":2,"path":"  "})", "browse_dir id=2 path=  "},
      {R"({"op":"browse_dir","id":2,"path":"/home/u/../../etc"})", "browse_dir id=2 path=/home/u/../../etc"},
      {R"(["browse_dir",2])", "browse_dir id=2 path=-"},

      {R"({"op":"make_dir","id":3,"parent":"/w","name":"new"})", "make_dir id=3 parent=/w name=new"},
      {R"({"op":"make_dir","id":3,"parent":"/w"})", refused(3, "make_dir")},
      {R"(["make_dir",3,"/w"])", "silent"},

      {R"({"op":"browse_system","id":4})", "browse_system id=4 path=- include_files=false"},
      {R"({"op":"browse_system","id":4,"include_files":true})", "browse_system id=4 path=- include_files=true"},
      {R"({"op":"browse_system","id":4,"include_files":null})", refused(4, "browse_system")},
      {R"({"op":"browse_system","id":4,"path":"/usr","include_files":false})",
       "browse_system id=4 path=/usr include_files=false"},
      {R"(["browse_system",4])", "browse_system id=4 path=- include_files=false"},
      {R"(["browse_system",4,"/",true])", "browse_system id=4 path=/ include_files=true"},
      {R"(["browse_system",4,"/",true,1])", "silent"},

      {R"({"op":"browse_dir","id":5,"path":"/a","x":{"y":[]}})", "browse_dir id=5 path=/a"},
      {R"({"op":"browse_dir","id":5,"path":"/a","path":"/b"})", refused(5, "browse_dir")},
      {R"({"op":"check_dirs","id":-1,"dirs":[]})", "silent"},
      {R"({"op":"check_dirs","id":1.5,"dirs":[]})", "silent"},
  });
}
