// The compiled parts of Asio and Beast, once for the whole program. The dev
// build compiles them separately (OMBREL_BOOST_SEPARATE): every other file
// then only declares them, instead of compiling and instrumenting the same
// library bodies again. Without that switch the libraries stay header-only
// and this file is empty.
#if defined(BOOST_ASIO_SEPARATE_COMPILATION)
#include <boost/asio/impl/src.hpp>
#endif
#if defined(BOOST_BEAST_SEPARATE_COMPILATION)
#include <boost/beast/src.hpp>
#endif
