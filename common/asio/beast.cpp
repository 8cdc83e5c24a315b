// Beast's own functions (HTTP parser, WebSocket helpers, ...), compiled once here instead of in
// every file that uses Beast (BOOST_BEAST_SEPARATE_COMPILATION, set through quelm_asio).
#include <boost/beast/src.hpp>
