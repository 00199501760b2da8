// The records the console reads from the API, and the bodies it sends (keys in a fixed order).
import {anyObject, anyValue, bool, integer, list, number, orDefault, record, string} from './decode';
import type { Decoder } from "./decode";

type DecodedBy<D> = D extends Decoder<infer T> ? T : never;

export const userDecoder = record({ username: string, name: string, email: string, admin: bool });
export type User = DecodedBy<typeof userDecoder>;

// The support address is this server's addition, shown where the console offers help.
export const systemDecoder = record(
  { version: string, buildTime: string, externalAuth: bool },
  { supportAddress: string },
);
export type System = DecodedBy<typeof systemDecoder>;
// What the console assumes until the system record arrives.
export const unknownSystem: System = { version: "", buildTime: "", externalAuth: true };

export const deviceDecoder = record(
  { deviceID: string, apiKey: string, apiPort: integer },
  { apiAddress: string, label: string, tags: list(string) },
);
export type Device = DecodedBy<typeof deviceDecoder>;

// A device's state as the pollers last saw it (GET /api/v1/devices/states).
export const deviceStateDecoder = record(
  { deviceID: string, online: bool, folders: string, configInSync: bool, version: string, error: string },
  { label: string, lastSeen: string, needBytes: integer, folderErrors: integer },
);
export type DeviceState = DecodedBy<typeof deviceStateDecoder>;

export const auditEntryDecoder = record({
  id: integer,
  time: string,
  actor: string,
  via: string,
  address: string,
  action: string,
  target: string,
  details: anyObject,
});
export type AuditEntry = DecodedBy<typeof auditEntryDecoder>;

// A notification rule (GET /api/v1/notifications); its secret is never sent, only whether it has one.
export const firingDecoder = record({ deviceID: string, label: string, since: string });
export type Firing = DecodedBy<typeof firingDecoder>;
export const notificationRuleDecoder = record(
  {
    id: integer,
    label: string,
    condition: string,
    tags: list(string),
    for: string,
    version: string,
    remind: string,
    email: list(string),
    webhook: string,
    webhookSigned: bool,
    firing: list(firingDecoder),
  },
  { createdAt: string, updatedAt: string },
);
export type NotificationRule = DecodedBy<typeof notificationRuleDecoder>;
// A test's answer: each channel's error, "" when it went.
export const notificationTestDecoder = record({}, { email: string, webhook: string });
export type NotificationTest = DecodedBy<typeof notificationTestDecoder>;

// The rule to store; a secret only when one is given (none keeps the rule's own).
export type RuleInput = Omit<NotificationRule, "id" | "webhookSigned" | "firing" | "createdAt" | "updatedAt"> & {
  webhookSecret?: string;
};
export const encodeNotificationRule = (r: RuleInput) =>
  JSON.stringify({
    label: r.label,
    condition: r.condition,
    tags: r.tags,
    for: r.for,
    version: r.version,
    remind: r.remind,
    email: r.email,
    webhook: r.webhook,
    ...(r.webhookSecret !== undefined ? { webhookSecret: r.webhookSecret } : {}),
  });

// A saved state of a template (GET /api/v1/templates/<id>/versions); version 0 is the state
// before the oldest audit entry kept.
export const templateVersionDecoder = record({
  version: integer,
  time: string,
  actor: string,
  action: string,
  template: record({ label: string, priority: integer, key: string, op: string, template: string, tags: list(string) }),
});
export type TemplateVersion = DecodedBy<typeof templateVersionDecoder>;

// A staged rollout of a template change (POST /api/v1/templates/<id>/rollout, GET
// /api/v1/rollouts/<id>): its state, and each wave's devices with what their gate found.
export const rolloutDeviceDecoder = record(
  { deviceID: string, status: string, reason: string, before: record({ folderErrors: integer, folders: string }) },
  { since: string },
);
export const rolloutWaveDecoder = record(
  { percent: integer, gate: string, devices: list(rolloutDeviceDecoder) },
  { startedAt: string },
);
export type RolloutWave = DecodedBy<typeof rolloutWaveDecoder>;
export const rolloutDecoder = record(
  {
    id: integer,
    templateID: integer,
    state: string,
    reason: string,
    gateFailed: bool,
    wave: integer,
    soak: string,
    createdBy: string,
    createdAt: string,
    updatedAt: string,
    counts: record({ waiting: integer, passed: integer, failed: integer, pending: integer, gone: integer, notStarted: integer }),
    template: record({ label: string, priority: integer, key: string, op: string, template: string, tags: list(string) }),
    waves: list(rolloutWaveDecoder),
  },
  { endedAt: string },
);
export type Rollout = DecodedBy<typeof rolloutDecoder>;

// What a template change would do (POST /api/v1/templates/impact).
export const impactSummaryDecoder = record({
  polled: bool,
  failed: bool,
  error: string,
  foldersAdded: list(string),
  foldersRemoved: list(string),
  devicesAdded: list(string),
  devicesRemoved: list(string),
  optionsChanged: list(string),
  othersChanged: list(string),
});
export type ImpactSummary = DecodedBy<typeof impactSummaryDecoder>;
export const deviceImpactDecoder = record(
  { deviceID: string, changed: bool, summary: impactSummaryDecoder },
  { before: string, after: string },
);
export type DeviceImpact = DecodedBy<typeof deviceImpactDecoder>;
export const impactDecoder = record({
  changed: integer,
  unchanged: integer,
  failed: integer,
  notPolled: integer,
  destructive: bool,
  foldersLost: anyObject,
  devicesLost: anyObject,
  devices: list(deviceImpactDecoder),
});
export type Impact = DecodedBy<typeof impactDecoder>;

// The server leaves out members that are zero.
export const deviceStatusDecoder = record(
  { alloc: orDefault(integer, 0), sys: orDefault(integer, 0), uptime: orDefault(integer, 0), cpuPercent: number },
  { updatedAt: string },
);
export type DeviceStatus = DecodedBy<typeof deviceStatusDecoder>;

export const deviceVersionDecoder = record({
  arch: string,
  codename: string,
  longVersion: string,
  os: string,
  version: string,
});
export type DeviceVersion = DecodedBy<typeof deviceVersionDecoder>;

export const deviceSummaryDecoder = record(
  { online: integer, offline: integer, inSync: integer, syncing: integer, errored: integer, cfgSynced: integer },
  { tag: string },
);
export type DeviceSummary = DecodedBy<typeof deviceSummaryDecoder>;

export const folderSummaryDecoder = record({
  folder: string,
  online: integer,
  offline: integer,
  inSync: integer,
  syncing: integer,
  errored: integer,
});
export type FolderSummary = DecodedBy<typeof folderSummaryDecoder>;

export const folderLabelDecoder = record({ folder: string, label: string });
export type FolderLabel = DecodedBy<typeof folderLabelDecoder>;

export const deviceErrorDecoder = record({ deviceID: string }, { error: string });
export type DeviceError = DecodedBy<typeof deviceErrorDecoder>;

export const folderStatusDecoder = record({
  folder: string,
  device: string,
  globalBytes: integer,
  globalDeleted: integer,
  globalDirectories: integer,
  globalFiles: integer,
  globalSymlinks: integer,
  localBytes: integer,
  localDeleted: integer,
  localDirectories: integer,
  localFiles: integer,
  localSymlinks: integer,
  inSyncBytes: integer,
  inSyncFiles: integer,
  needBytes: integer,
  needDeletes: integer,
  needDirectories: integer,
  needFiles: integer,
  needSymlinks: integer,
  sequence: integer,
  version: integer,
  ignorePatterns: bool,
});
export type FolderStatus = DecodedBy<typeof folderStatusDecoder>;

// The server leaves out an empty label or key and a priority of 0.
export const templateDecoder = record(
  { id: integer, priority: orDefault(integer, 0), label: orDefault(string, ""), key: orDefault(string, ""), op: string },
  { template: string },
);
export type Template = DecodedBy<typeof templateDecoder>;

export const evaluationDecoder = record({ deviceID: string, configuration: anyValue });
export type Evaluation = DecodedBy<typeof evaluationDecoder>;

// A device's configuration at one stage, as the fixed configuration text.
export const deviceConfigDecoder = record({ stage: string, configuration: orDefault(string, "") }, { updatedAt: string });
export type DeviceConfig = DecodedBy<typeof deviceConfigDecoder>;

export const savedTemplateDecoder = record({ id: integer });

// Bodies, each with its keys in the order the API documents.
export const encodeDevice = (d: Device) =>
  JSON.stringify({
    deviceID: d.deviceID,
    apiKey: d.apiKey,
    apiPort: d.apiPort,
    apiAddress: d.apiAddress ?? "",
    label: d.label ?? "",
  });

export const encodeTemplate = (t: Template) =>
  JSON.stringify({ id: t.id, priority: t.priority, label: t.label, key: t.key, op: t.op, template: t.template ?? "" });

export const encodeUser = (u: User, password: string) =>
  JSON.stringify({ username: u.username, name: u.name, email: u.email, password });

export const encodeFolderLabel = (label: string) => JSON.stringify({ label });
export const encodeLogin = (username: string, password: string) => JSON.stringify({ username, password });
export const encodeTokenLogin = (token: string) => JSON.stringify({ token });
export const encodeResetRequest = (username: string) => JSON.stringify({ username, password: "" });
