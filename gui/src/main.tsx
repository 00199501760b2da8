// The main application's entry: Pernu.start(element) draws it into the element.
import { render } from "preact";
import { MainApp } from "./main/app";

export function start(element: HTMLElement) {
  render(<MainApp />, element);
}
