/*
 * Builds the server's metrics once and hands out references to them. The first call of catalogue()
 * registers the families in the registry of defaultRegistry(); from then on callers record through
 * the references, and render() writes the same registry out as text. Both objects are
 * function-local statics, so they are made on first use, and threads that arrive during the
 * construction wait for it. Series with a device label stay in the registry until forgetDevice
 * drops them.
 */
#include "metrics/catalogue.hpp"

namespace pernu::metrics {

// Thirteen bounds, each about twice the one before, from 1 ms to 4 s. Histogram adds a +Inf bucket
// for anything slower, so each label combination costs 14 buckets besides its sum and count. Keep
// the bounds ascending, as the exposed buckets are cumulative.
const std::vector<double>& latencyBuckets() {
  static const std::vector<double> bounds = {0.001, 0.002, 0.004, 0.008, 0.016, 0.032, 0.064,
                                             0.128, 0.256, 0.512, 1,     2,     4};
  return bounds;
}

// A local static instead of a global, so that it exists whenever another static's construction
// asks for it, whatever the order of the source files.
Registry& defaultRegistry() {
  static Registry registry;
  return registry;
}

// Returned as const, yet callers can still record: the members are references, and const does not
// reach through them to the families.
const Catalogue& catalogue() {
  // The lambda runs once. It calls defaultRegistry() before c is complete, so the registry is
  // constructed first and destroyed last, and the references in c do not outlive their families.
  static const Catalogue c = [] {
    // A family without labels has its series from the start, so pernu_api_new_sessions_total can
    // be exposed before any session. One with labels has no series until with() is first called
    // with a set of values.
    Registry& r = defaultRegistry();
    const auto& b = latencyBuckets();
    // Members are filled by position, so the entries must stand in the order of the fields of
    // Catalogue. A counter in a gauge's place does not compile, but two swapped gauges do, and
    // each would then record under the other's name. The order of the label names matters as well:
    // with() takes its values in that order. The per-device byte totals are gauges despite their
    // _total names, since a Counter can only be added to, not set.
    return Catalogue{
        r.counter("pernu_api_requests_total", "Number of API requests.", {"service", "method", "code"}),
        r.histogram("pernu_api_request_duration_seconds", "A histogram of latencies for requests.",
                    {"service", "method", "code"}, b),
        r.counter("pernu_api_new_sessions_total", "Number of API sessions created."),
        r.counter("pernu_api_session_auths_failed_total",
                  "Number of API sessions failed to create (authentication failure)."),
        r.counter("pernu_api_logins_delayed_total",
                  "Failed logins answered late because their user name or address failed repeatedly."),
        r.gauge("pernu_api_open_connections", "Open connections of the API and enrollment servers."),
        r.counter("pernu_api_connections_refused_total",
                  "Connections closed at once because the server had its maximum open."),
        r.counter("pernu_enroll_refused_total", "Enrollments refused because they came from outside the allowed networks."),
        r.gauge("pernu_config_check_interval_seconds", "Configured check interval."),
        r.gauge("pernu_config_concurrency", "Configured concurrency."),
        r.gauge("pernu_config_configurator_enabled", "Configured configurator enableness."),
        r.gauge("pernu_config_v4disco_enabled", "Configured v4 discovery enabledness."),
        r.gauge("pernu_config_v6disco_enabled", "Configured v6 discovery enabledness."),
        r.counter("pernu_db_snapshot_write_failures_total",
                  "Snapshot writes of the in-memory store that failed (the next tick tries again)."),
        r.gauge("pernu_db_snapshot_last_write_timestamp_seconds",
                "When the in-memory store last wrote its snapshot, in Unix seconds; 0 before the first."),
        r.counter("pernu_db_operations_total", "Number of database operations.", {"op"}),
        r.histogram("pernu_db_operations_duration_seconds", "A histogram of latencies for database operations.",
                    {"op"}, b),
        r.counter("pernu_db_write_failures_total",
                  "Queued PostgreSQL writes (what the pollers learn) that failed or were dropped while the database "
                  "could not be reached."),
        r.gauge("pernu_db_queued_writes", "PostgreSQL writes queued and not yet written."),
        r.counter("pernu_discovery_requests_total", "Number of discovery requests.", {"result"}),
        r.counter("pernu_client_dials_total", "Number of HTTP client dials.", {"result"}),
        r.counter("pernu_client_bytes_out_total", "Number of HTTP client bytes sent."),
        r.counter("pernu_client_bytes_in_total", "Number of HTTP client bytes received."),
        r.gauge("pernu_client_open_connections", "Number of open HTTP client connections."),
        r.gauge("pernu_worker_instances", "Number of HTTP worker instances."),
        r.counter("pernu_worker_requests_total", "Number of HTTP worker requests.", {"method", "code"}),
        r.histogram("pernu_worker_request_duration_seconds", "A histogram of latencies for worker requests.",
                    {"method", "code"}, b),
        r.gauge("pernu_poller_num_devices", "Number of devices in the poller."),
        r.counter("pernu_poller_devices_added_total", "Number of devices added to the poller."),
        r.counter("pernu_poller_starts_total", "Number of times the poller started."),
        r.gauge("pernu_device_up", "1 when the device's last status poll succeeded, 0 when it failed.", {"device"}),
        r.gauge("pernu_device_config_in_sync",
                "1 when the device's last configuration check found it as generated (or pushed it), else 0.",
                {"device"}),
        r.gauge("pernu_syncthing_cpu_percent", "CPU usage in percent.", {"device"}),
        r.gauge("pernu_syncthing_alloc_bytes", "Allocated bytes.", {"device"}),
        r.gauge("pernu_syncthing_goroutines", "Number of goroutines.", {"device"}),
        r.gauge("pernu_syncthing_configured_devices", "Number of configured devices.", {"device"}),
        r.gauge("pernu_syncthing_connected_devices", "Number of connected devices.", {"device"}),
        r.gauge("pernu_syncthing_in_bytes_total", "Total bytes in.", {"device"}),
        r.gauge("pernu_syncthing_out_bytes_total", "Total bytes out.", {"device"}),
        r.gauge("pernu_syncthing_folder_global_files", "Total files in folder.", {"device", "folder"}),
        r.gauge("pernu_syncthing_folder_insync_files", "Total files in sync.", {"device", "folder"}),
        r.gauge("pernu_syncthing_folder_global_bytes", "Total bytes in folder.", {"device", "folder"}),
        r.gauge("pernu_syncthing_folder_insync_bytes", "Total bytes in sync.", {"device", "folder"}),
        r.counter("pernu_elastic_documents_total",
                  "Documents of the Elasticsearch export: indexed, failed (refused or not delivered) or dropped "
                  "(the queue was full).",
                  {"outcome"}),
        r.counter("pernu_reset_mails_total",
                  "Password-reset requests by outcome: sent, failed (no such user, no token or no mail), "
                  "limited (the user was mailed a few minutes before) or dropped (too many waiting).",
                  {"outcome"}),
        r.gauge("pernu_elastic_queued_documents", "Documents waiting to be sent to Elasticsearch."),
        r.gauge("pernu_fleet_servers",
                "Live servers sharing the fleet, as of the last device listing (set only when sharing)."),
        r.gauge("pernu_fleet_devices",
                "Devices of the whole shared fleet, as of the last device listing; this server polls "
                "pernu_poller_num_devices of them (set only when sharing)."),
        r.counter("pernu_notifications_total",
                  "Notifications by channel (email: one per recipient, webhook) and outcome: sent, failed "
                  "(after its retries) or dropped (too many waiting).",
                  {"channel", "outcome"}),
        r.gauge("pernu_notifications_firing",
                "Notification rules firing now, as of this server's last evaluation (set on the server that "
                "evaluates)."),
        r.counter("pernu_rollout_gate_failures_total",
                  "Rollouts paused because a device of a begun wave failed its health gate."),
        r.gauge("pernu_rollouts", "Active rollouts by state (running, paused), as of this server's last round (set "
                "on the server that drives them).",
                {"state"}),
    };
  }();
  return c;
}

// Call it once the device's polling has ended: a later with() for the same device would make the
// series again. References obtained from with() for this device dangle afterwards.
void forgetDevice(const std::string& deviceID) {
  const Catalogue& c = catalogue();
  // Lists the gauges whose first label is the device. A new gauge of that kind must be added here
  // too, or its series would stay exposed after the device is gone.
  for (GaugeFamily* f : {&c.deviceUp, &c.deviceConfigInSync, &c.syncthingCPUPercent, &c.syncthingAllocBytes,
                         &c.syncthingGoroutines, &c.syncthingConfiguredDevices, &c.syncthingConnectedDevices,
                         &c.syncthingInBytesTotal, &c.syncthingOutBytesTotal, &c.syncthingFolderGlobalFiles,
                         &c.syncthingFolderInsyncFiles, &c.syncthingFolderGlobalBytes, &c.syncthingFolderInsyncBytes}) {
    // Compares the first label only, so one call on a folder gauge drops the device's series for
    // all its folders. Each family is locked by itself, so an exposition made meanwhile can show
    // the device in some families and not in others.
    f->forget(deviceID);
  }
}

std::string render() {
  // Called for its side effect: it registers the families if nothing has yet. Without it, a first
  // render would hold only the process's own figures.
  catalogue();
  return defaultRegistry().expose();
}

// Until this runs, the five gauges stand at 0, which for the switches reads the same as disabled.
// Calling it again replaces the values, as they are set and not added to.
void setConfigurationGauges(double checkIntervalSeconds, double concurrency, bool configuratorEnabled,
                            bool v4DiscoEnabled, bool v6DiscoEnabled) {
  const Catalogue& c = catalogue();
  // get() asks for the series with no label values, so it fits only families registered without
  // labels, as these five are.
  c.configCheckInterval.get().set(checkIntervalSeconds);
  c.configConcurrency.get().set(concurrency);
  // Gauges hold doubles, so a switch is written as 1 for enabled and 0 for disabled.
  c.configConfiguratorEnabled.get().set(configuratorEnabled ? 1 : 0);
  c.configV4DiscoEnabled.get().set(v4DiscoEnabled ? 1 : 0);
  c.configV6DiscoEnabled.get().set(v6DiscoEnabled ? 1 : 0);
}

}  // namespace pernu::metrics
