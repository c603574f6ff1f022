// Writes the effective configuration to standard output in properties form.
#pragma once

void dumpConfig();
