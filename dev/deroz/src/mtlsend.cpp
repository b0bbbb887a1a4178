// The send pipeline: a message handed to the transport driver, with its pending copy.
#include "deroz.h"
