// The store layer, for code that uses all of it: connections, the pool,
// transactions and migrations.
#pragma once

#include "store/connection.hpp"
#include "store/migrations.hpp"
#include "store/pool.hpp"
#include "store/transaction.hpp"
