#include <cstdio>

#include "soak.h"

namespace soak {

int LineBudget(double, bool) {
  std::printf("line budget: not built yet\n");
  return 1;
}

}  // namespace soak
