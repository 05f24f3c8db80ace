// Framing of received bytes: the packets waiting in the receive ring are
// found by their lead code, checked, traced and handed to the decoders.
#pragma once

// Takes the complete packets waiting in the receive ring and decodes them.
void GetInputs();
