/*
 * Defines the global state record and resets it by rebuilding it in place.
 */
#include "ground/module_state.h"

#include <cstdlib>
#include <new>

ModuleState gState;

void ResetModuleState() {
  // Freed first, because the destructor does not free this heap text and the rebuilt record's null
  // would lose it.
  std::free(gState.replayText);
  gState.~ModuleState();
  new (&gState) ModuleState();
}
