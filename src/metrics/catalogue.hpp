#pragma once

#include "metrics/registry.hpp"

namespace pernu::metrics {

// Every metric of the server, registered in the process-wide registry on first use (start-up
// calls catalogue() before any service runs). Names are pernu_<subsystem>_<name>.
struct Catalogue {
  CounterFamily& apiRequests;          // service, method, code
  HistogramFamily& apiRequestDuration;  // service, method, code
  CounterFamily& apiNewSessions;
  CounterFamily& apiSessionAuthsFailed;
  CounterFamily& apiLoginsDelayed;
  GaugeFamily& apiOpenConnections;
  CounterFamily& apiConnectionsRefused;
  CounterFamily& enrollRefused;
  GaugeFamily& configCheckInterval;
  GaugeFamily& configConcurrency;
  GaugeFamily& configConfiguratorEnabled;
  GaugeFamily& configV4DiscoEnabled;
  GaugeFamily& configV6DiscoEnabled;
  CounterFamily& dbSnapshotWriteFailures;
  GaugeFamily& dbSnapshotLastWrite;
  CounterFamily& dbOperations;          // op
  HistogramFamily& dbOperationDuration;  // op
  CounterFamily& dbWriteFailures;
  GaugeFamily& dbQueuedWrites;
  CounterFamily& discoveryRequests;     // result
  CounterFamily& clientDials;           // result
  CounterFamily& clientBytesOut;
  CounterFamily& clientBytesIn;
  GaugeFamily& clientOpenConnections;
  GaugeFamily& workerInstances;
  CounterFamily& workerRequests;           // method, code
  HistogramFamily& workerRequestDuration;  // method, code
  GaugeFamily& pollerNumDevices;
  CounterFamily& pollerDevicesAdded;
  CounterFamily& pollerStarts;
  GaugeFamily& deviceUp;            // device
  GaugeFamily& deviceConfigInSync;  // device
  GaugeFamily& syncthingCPUPercent;         // device
  GaugeFamily& syncthingAllocBytes;         // device
  GaugeFamily& syncthingGoroutines;         // device
  GaugeFamily& syncthingConfiguredDevices;  // device
  GaugeFamily& syncthingConnectedDevices;   // device
  GaugeFamily& syncthingInBytesTotal;       // device
  GaugeFamily& syncthingOutBytesTotal;      // device
  GaugeFamily& syncthingFolderGlobalFiles;  // device, folder
  GaugeFamily& syncthingFolderInsyncFiles;  // device, folder
  GaugeFamily& syncthingFolderGlobalBytes;  // device, folder
  GaugeFamily& syncthingFolderInsyncBytes;  // device, folder
  CounterFamily& elasticDocuments;          // outcome
  CounterFamily& resetMails;                // outcome
  GaugeFamily& elasticQueuedDocuments;
  GaugeFamily& fleetServers;
  GaugeFamily& fleetDevices;
  CounterFamily& notifications;  // channel, outcome
  GaugeFamily& notificationsFiring;
  CounterFamily& rolloutGateFailures;
  GaugeFamily& rollouts;  // state
};

// The upper bounds, in seconds, of every latency histogram.
const std::vector<double>& latencyBuckets();

Registry& defaultRegistry();
const Catalogue& catalogue();

// Drops the series of a device that is no longer polled.
void forgetDevice(const std::string& deviceID);

// The exposition of the default registry, as served at /metrics.
std::string render();

// Start-up: the configuration gauges from the options.
void setConfigurationGauges(double checkIntervalSeconds, double concurrency, bool configuratorEnabled,
                            bool v4DiscoEnabled, bool v6DiscoEnabled);

}  // namespace pernu::metrics
