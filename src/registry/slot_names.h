// The names of a slot's kernel objects. They carry the index and no namespace prefix, so every
// process of the same user that uses the index shares them.
#pragma once

#include <cstdio>

struct SlotObjectName {
    char text[256];
};

inline SlotObjectName SlotMutexName(int index) {
    SlotObjectName name;
    std::snprintf(name.text, sizeof name.text, "serial_port_mutex_id_%d", index);
    return name;
}

inline SlotObjectName ReadEventName(int index) {
    SlotObjectName name;
    std::snprintf(name.text, sizeof name.text, "serial_port_read_event_%d", index);
    return name;
}
