// The bus as clients see it: every mailbox with its state, waiting count and
// urgent brief, every question in its client shape, the queue limit and the
// providers (revoke times are not shown).
#pragma once

#include "proto/bus_view.hpp"
#include "runner/bus/registry.hpp"

namespace ombrel_runner::bus::model {

ombrel_proto::BusState state(const Registry& r);

}  // namespace ombrel_runner::bus::model
