// quelm-vnc-proxy: console tokens for running VEs and the WebSocket relay to their node's
// VNC endpoint, with the browser client built in.
#include "app.hpp"

int main(int argc, char** argv) { return quelm_vnc_proxy::run(argc, argv); }
