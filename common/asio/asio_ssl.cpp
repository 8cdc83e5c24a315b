// Asio's TLS layer, compiled once; only programs that use it pull this object in.
#include <boost/asio/ssl/impl/src.hpp>
