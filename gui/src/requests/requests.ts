// Every API call the console makes.
import { list, string } from "./decode";
import { expectAny, expectJson, ignored } from "./http";
import * as R from "./records";

const enc = encodeURIComponent;

export type Category = "devices" | "templates";

export const getUser = () => expectJson(R.userDecoder, "GET", "/api/v1/user");
export const getSystem = () => expectJson(R.systemDecoder, "GET", "/api/v1/system");
export const login = (username: string, password: string) =>
  expectJson(ignored, "POST", "/api/v1/login", R.encodeLogin(username, password));
export const loginWithToken = (token: string) => expectJson(ignored, "POST", "/api/v1/login", R.encodeTokenLogin(token));
export const requestToken = (username: string) =>
  expectJson(ignored, "POST", "/api/v1/forgot", R.encodeResetRequest(username));
export const logout = () => expectJson(ignored, "POST", "/api/v1/logout", "");
export const setUser = (user: R.User, password: string) =>
  expectAny("PUT", "/api/v1/user", R.encodeUser(user, password));

export const listDevices = (tags: string[] = []) =>
  expectJson(
    list(R.deviceDecoder),
    "GET",
    tags.length ? `/api/v1/devices?tags=${tags.map(enc).join(",")}` : "/api/v1/devices",
  );
export const getDevice = (id: string) => expectJson(R.deviceDecoder, "GET", `/api/v1/devices/${enc(id)}`);
export const getDeviceStatus = (id: string) =>
  expectJson(R.deviceStatusDecoder, "GET", `/api/v1/devices/${enc(id)}/status`);
export const getDeviceVersion = (id: string) =>
  expectJson(R.deviceVersionDecoder, "GET", `/api/v1/devices/${enc(id)}/version`);
export const getDeviceConfig = (id: string, stage: string) =>
  expectJson(R.deviceConfigDecoder, "GET", `/api/v1/devices/${enc(id)}/config/${enc(stage)}`);
export const setDevice = (device: R.Device) =>
  expectJson(ignored, "PUT", `/api/v1/devices/${enc(device.deviceID)}`, R.encodeDevice(device));
export const deleteDevice = (id: string) => expectAny("DELETE", `/api/v1/devices/${enc(id)}`);
export const listDeviceStates = () => expectJson(list(R.deviceStateDecoder), "GET", "/api/v1/devices/states");
export const getDeviceState = (id: string) =>
  expectJson(list(R.deviceStateDecoder), "GET", `/api/v1/devices/states?deviceID=${enc(id)}`);
// The audit trail, newest first; the query's empty members are left out.
export function listAudit(
    query: {actor?: string; action?: string; target?: string; before?: number; limit?: number}) {
  const params = new URLSearchParams();
  for (const [name, value] of Object.entries(query))
    if (value) params.set(name, String(value));
  const text = params.toString();
  return expectJson(list(R.auditEntryDecoder), 'GET', text ? `/api/v1/audit?${text}` : '/api/v1/audit');
}
export const listNotifications = () => expectJson(list(R.notificationRuleDecoder), "GET", "/api/v1/notifications");
export const setNotification = (id: number, rule: R.RuleInput) =>
  id === 0
    ? expectJson(R.notificationRuleDecoder, "POST", "/api/v1/notifications", R.encodeNotificationRule(rule))
    : expectJson(R.notificationRuleDecoder, "PUT", `/api/v1/notifications/${id}`, R.encodeNotificationRule(rule));
export const deleteNotification = (id: number) => expectAny("DELETE", `/api/v1/notifications/${id}`);
export const testNotification = (id: number) =>
  expectJson(R.notificationTestDecoder, "POST", `/api/v1/notifications/${id}/test`, "");
export const listDeviceErrors = () => expectJson(list(R.deviceErrorDecoder), "GET", "/api/v1/devices/errors");

export const listDeviceSummaries = () => expectJson(list(R.deviceSummaryDecoder), "GET", "/api/v1/summary/devices");
export const listFolderSummaries = () => expectJson(list(R.folderSummaryDecoder), "GET", "/api/v1/summary/folders");
export const listFolderLabels = () => expectJson(list(R.folderLabelDecoder), "GET", "/api/v1/folders");
export const listFolderStatus = (folderID: string) =>
  expectJson(list(R.folderStatusDecoder), "GET", `/api/v1/folders?folderID=${enc(folderID)}`);
export const setFolderLabel = (label: string, folderID: string) =>
  expectAny("PUT", `/api/v1/folders?folderID=${enc(folderID)}`, R.encodeFolderLabel(label));

export const listTags = () => expectJson(list(string), "GET", "/api/v1/tags");
export const deleteTag = (tag: string) => expectAny("DELETE", `/api/v1/tags/${enc(tag)}`);
export const listCategoryTags = (category: Category, id: string) =>
  expectJson(list(string), "GET", `/api/v1/${enc(category)}/${enc(id)}/tags`);
export const setCategoryTag = (category: Category, id: string, tag: string) =>
  expectAny("PUT", `/api/v1/${enc(category)}/${enc(id)}/tags/${enc(tag)}`, "");
export const deleteCategoryTag = (category: Category, id: string, tag: string) =>
  expectAny("DELETE", `/api/v1/${enc(category)}/${enc(id)}/tags/${enc(tag)}`);

export const listTemplates = () => expectJson(list(R.templateDecoder), "GET", "/api/v1/templates");
export const getTemplate = (id: number) => expectJson(R.templateDecoder, "GET", `/api/v1/templates/${id}`);
export const setTemplate = (template: R.Template) =>
  template.id === 0
    ? expectJson(R.savedTemplateDecoder, "POST", "/api/v1/templates", R.encodeTemplate(template))
    : expectJson(R.savedTemplateDecoder, "PUT", `/api/v1/templates/${template.id}`, R.encodeTemplate(template));
export const deleteTemplate = (id: number) => expectAny("DELETE", `/api/v1/templates/${id}`);
export const listTemplateVersions = (id: number) =>
  expectJson(list(R.templateVersionDecoder), "GET", `/api/v1/templates/${id}/versions`);
export const restoreTemplateVersion = (id: number, version: number) =>
  expectJson(R.templateDecoder, "POST", `/api/v1/templates/${id}/versions/${version}/restore`, "");
// Rollouts: a template's newest first; one started from the editor's template; one acted on.
export const listRollouts = (templateID: number) =>
  expectJson(list(R.rolloutDecoder), "GET", `/api/v1/rollouts?templateID=${templateID}`);
export const startRollout = (t: R.Template, waves: number[], soak: string) =>
  expectJson(
    R.rolloutDecoder,
    "POST",
    `/api/v1/templates/${t.id}/rollout`,
    JSON.stringify({ label: t.label, priority: t.priority, key: t.key, op: t.op, template: t.template ?? "", waves, soak }),
  );
export const actOnRollout = (id: number, action: "pause" | "resume" | "rollback" | "abort") =>
  expectJson(R.rolloutDecoder, "POST", `/api/v1/rollouts/${id}/${action}`, "");
// What restoring a version would do: the impact of its template and tags.
export const versionImpact = (id: number, v: R.TemplateVersion) =>
  expectJson(R.impactDecoder, "POST", "/api/v1/templates/impact", JSON.stringify({ id, ...v.template }));
// What giving a template these tags would do.
export const tagsImpact = (id: number, tags: string[]) =>
  expectJson(R.impactDecoder, "POST", "/api/v1/templates/impact", JSON.stringify({ id, tags }));
// What saving the template would do; for one device, with its configuration before and after.
export const templateImpact = (template: R.Template, deviceID?: string) =>
  expectJson(
    R.impactDecoder,
    "POST",
    deviceID === undefined ? "/api/v1/templates/impact" : `/api/v1/templates/impact?deviceID=${enc(deviceID)}`,
    R.encodeTemplate(template),
  );
export const previewTemplate = (template: R.Template) =>
  expectJson(R.evaluationDecoder, "POST", "/api/v1/templates/evaluate", R.encodeTemplate(template));
