import { render } from "preact";
import "./ui/fonts.css";
import "./ui/styles.css";
import { App } from "./shell/App";
import { AppController } from "./state/controller";
import { AppContext } from "./ui/context";

const app = new AppController();
const root = document.getElementById("app");
if (root) {
  render(
    <AppContext.Provider value={app}>
      <App />
    </AppContext.Provider>,
    root,
  );
}
void app.start();
