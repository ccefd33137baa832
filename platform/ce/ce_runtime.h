// Codec Engine runtime: CERuntime_init is called once per process before any
// engine is opened.
#pragma once

void CERuntime_init(void);
