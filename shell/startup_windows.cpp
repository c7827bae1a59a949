// The user's locations on Windows: the environment names no folders we use.
#include "startup.hpp"

namespace tovik::shell {

void ignore_unusable_locations() {}

}  // namespace tovik::shell
