import { h, replace } from "../dom";
import { screenHeader } from "../ui";
import { cameraScreen } from "./camera";
import { secondScreenScreen } from "./second_screen";
import type { Screen } from "./screen";

// One screen for what shows this computer's display on a device and a device's camera on this
// computer: the Second Screen part first, then the Camera part, each as it draws itself.
export const screenCameraScreen: Screen = {
  id: "second-screen",
  title: "Screen & Camera",
  icon: "screen",
  render(view, navigate) {
    const second = h("div", { class: "screen-part" });
    const camera = h("div", { class: "screen-part", "data-screen": "camera" });
    replace(view, screenHeader("Screen & Camera", "Use a tablet or phone as another display, or its camera as this computer's webcam."), second, camera);
    const stops = [secondScreenScreen.render(second, navigate), cameraScreen.render(camera, navigate)];
    return () => stops.forEach((stop) => stop());
  },
};
