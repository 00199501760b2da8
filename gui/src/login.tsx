// The login application's entry: Pernu.start(element) draws it into the element.
import { render } from "preact";
import { LoginApp } from "./login/app";

export function start(element: HTMLElement) {
  render(<LoginApp />, element);
}
