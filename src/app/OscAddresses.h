#pragma once

#include <QString>

#include "app/OscControl.h"

namespace loopstage::app {

// What one OSC message (its bytes, a bundle's element included) asks for.
enum class OscParse {
    Command,  // `command` filled in: kind, row or name, values, path
    Refused,  // an address under /loopstage/ or another, with what is wrong in `why`
    NotOsc,   // not an OSC message at all (`why`); no address to answer at
};

// Reads the address table (see OscControl) into `command`, whose sender and reply address are
// the caller's. Any thread: the receiver's.
OscParse parseOscMessage(const char* data, int size, OscCommand& command, QString* why);

}  // namespace loopstage::app
