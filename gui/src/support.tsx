// Where users find help: the support address the server is configured with.
import type { System } from "./requests/records";

export const supportLink = (address: string, text: string) => <a href={`mailto:${address}`}>{text}</a>;

export function supportParagraph(system: System) {
  return system.supportAddress ? (
    <p>For help with this server, write to {supportLink(system.supportAddress, system.supportAddress)}.</p>
  ) : (
    <p>For help with this server, ask the people who run it.</p>
  );
}
