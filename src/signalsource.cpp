#include "daemonkit/signalsource.h"

#include "diag.h"
