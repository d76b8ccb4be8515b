// What a provisioning task reports to the worker, and how the worker starts one.
#pragma once

#include <functional>

#include "internet_sharing/sharing.h"
#include "runtime/cancellation_token.h"
#include "runtime/channel.h"
#include "support/result.h"

namespace dazovo_usbd {

using internet_sharing::DownstreamNetworkAssignment;

// The result of one provisioning task.
struct ProvisioningUpdate {
  DownstreamNetworkAssignment assignment;  // the task's own copy of what it was started for
  support::Result<void> result;
};

// Starts one provisioning task for `assignment`, detached: nobody waits for it. The task looks at
// `cancel` only before each attempt and during its pauses, and sends at most one update on
// `results`.
using ProvisioningStarter = std::function<void(DownstreamNetworkAssignment assignment,
                                               runtime::CancellationToken cancel,
                                               runtime::Sender<ProvisioningUpdate> results)>;

}  // namespace dazovo_usbd
