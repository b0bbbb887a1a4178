// Receiving: poll timers, the inbox-room test, the receive loop.
#include "deroz.h"
