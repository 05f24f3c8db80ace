// The output pass: indicators, displays, needles and request packets.
#pragma once

// One output pass; sends the panel's whole picture from the host state.
void SetOutputs();
