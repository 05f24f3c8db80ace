/*
 * Holds the module's one state object and resets it to its defaults.
 */
#include "module/module_state.h"

#include <new>

ModuleState gState;

void ResetModuleState() {
  gState.~ModuleState();
  new (&gState) ModuleState();
}
