import { render } from "preact";
import { Frame } from "./Frame";

render(<Frame />, document.getElementById("app")!);
