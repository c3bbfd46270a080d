#pragma once

namespace app {

// Registers every route and serves until the listener stops.
void setupHttpServer();

}  // namespace app
