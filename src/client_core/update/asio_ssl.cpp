// Asio's TLS bodies, compiled once when the dev build compiles Asio
// separately (see common/boost_impl.cpp); this package is the one that uses
// TLS through Asio and links OpenSSL's TLS library.
#if defined(BOOST_ASIO_SEPARATE_COMPILATION)
#include <boost/asio/ssl/impl/src.hpp>
#endif
