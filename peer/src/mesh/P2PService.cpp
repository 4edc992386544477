#include "mesh/P2PService.h"

P2PService::P2PService(asio::io_context& io) : ioService_(io) {}

P2PService::~P2PService() = default;
