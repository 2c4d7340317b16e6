// The program cache and the generation driver.
#include "emitter_fixture.h"
