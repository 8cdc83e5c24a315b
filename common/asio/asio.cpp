// Asio's own functions, compiled once here instead of in every file that uses Asio
// (BOOST_ASIO_SEPARATE_COMPILATION, set for every user through the quelm_asio target).
#include <boost/asio/impl/src.hpp>
