#include "common/posix.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace posix = ombrel_config_common::posix;

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

std::string read_to_end(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

TEST(Posix, AnFdClosesWhatItHoldsWhenItGoesOrIsReplaced) {
  auto pipe = posix::make_pipe();
  ASSERT_TRUE(pipe);
  const int r = pipe->read.get(), w = pipe->write.get();
  EXPECT_TRUE(is_open(r) && is_open(w));
  EXPECT_TRUE(::fcntl(r, F_GETFD) & FD_CLOEXEC);
  {
    posix::Fd moved = std::move(pipe->read);
    EXPECT_FALSE(pipe->read);
    EXPECT_EQ(moved.get(), r);
  }
  EXPECT_FALSE(is_open(r));
  const int kept = pipe->write.release();
  EXPECT_EQ(kept, w);
  EXPECT_TRUE(is_open(w));
  posix::Fd again(kept);
  again.reset();
  EXPECT_FALSE(is_open(w));
}

TEST(Posix, WriteAllWritesEveryByteOrSaysWhy) {
  auto pipe = posix::make_pipe();
  ASSERT_TRUE(pipe);
  const std::string text(200'000, 'x');  // more than a pipe holds: the writes are partial
  std::string got;
  std::thread reader([&] { got = read_to_end(pipe->read.get()); });
  EXPECT_FALSE(posix::write_all(pipe->write.get(), text));
  pipe->write.reset();
  reader.join();
  EXPECT_EQ(got, text);
  EXPECT_EQ(posix::write_all(-1, "x"), std::errc::bad_file_descriptor);
}

TEST(Posix, StartProgramRunsTheStepsThenExecs) {
  auto out = posix::make_pipe();
  ASSERT_TRUE(out);
  std::vector<std::string> args{"/bin/sh", "-c", "printf '%s' \"$WORD\"; exit 3"};
  std::vector<std::string> env{"WORD=hello"};
  auto argv = c_strings(args);
  auto envp = c_strings(env);
  auto steps = [fd = out->write.get()] { return ::dup2(fd, 1) >= 0; };
  const auto pid = posix::start_program(argv[0], argv.data(), envp.data(), steps);
  ASSERT_TRUE(pid) << pid.error();
  out->write.reset();
  EXPECT_EQ(read_to_end(out->read.get()), "hello");
  const auto status = posix::wait_child(*pid);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 3);
  EXPECT_FALSE(posix::wait_child(*pid));  // reaped already
}

TEST(Posix, StartProgramReportsWhatFailedInTheChild) {
  struct Case {
    const char* name;
    const char* file;
    bool step_fails;
    int error;
  } cases[] = {
      {"no such program", "/nonexistent/program", false, ENOENT},
      {"a step fails", "/bin/true", true, EBADF},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{c.file};
    std::vector<std::string> env;
    auto argv = c_strings(args);
    auto envp = c_strings(env);
    auto steps = [&] { return !c.step_fails || ::dup2(-1, 5) >= 0; };
    const auto pid = posix::start_program(c.file, argv.data(), envp.data(), steps);
    ASSERT_FALSE(pid) << c.name;
    EXPECT_EQ(pid.error(), c.error) << c.name;
  }
}

}  // namespace
