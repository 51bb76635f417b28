#include "runtime/contract.h"
