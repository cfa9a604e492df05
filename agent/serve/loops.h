#pragma once
// The daemon's background loops, one file each. Each is an asynchronous task spawned detached
// on a strand of its own by the serve body; the periodic ones act at once after start-up and then
// once a period, a late tick pushing the following ones back instead of firing a burst.

#include "agent/serve/band_watch.h"
#include "agent/serve/degraded_watch.h"
#include "agent/serve/interval.h"
#include "agent/serve/job_janitor.h"
#include "agent/serve/probe_loop.h"
#include "agent/serve/sampler_start.h"
#include "agent/serve/sigterm_drain.h"
#include "agent/serve/status_loop.h"
