#pragma once
// The SOCI backend of each product, linked in (no run-time backend loading).
#include "lib/db/Product.hpp"

namespace soci {
class backend_factory;
}

namespace db {

const soci::backend_factory& BackendFor(Product product);

}  // namespace db
