#include "osc_socket.h"

int osc_server_socket = -1;
sockaddr_in remote_address_info{};
