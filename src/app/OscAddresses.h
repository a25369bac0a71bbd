#pragma once

#include <lo/lo_lowlevel.h>

#include <QString>
#include <memory>
#include <type_traits>

#include "app/OscControl.h"

namespace loopstage::app {

struct OscMessageDeleter {
    void operator()(lo_message m) const { lo_message_free(m); }
};
// A liblo message, freed with it.
using OscMessagePtr = std::unique_ptr<std::remove_pointer_t<lo_message>, OscMessageDeleter>;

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
