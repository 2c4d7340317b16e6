// The charging mode: battery animation, LEDs, battery monitor.
#pragma once

[[noreturn]] void enter_charging_mode();
