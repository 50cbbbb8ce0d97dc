// A private X display: Xvfb picks a free display number and writes it to the descriptor we give it.
import { spawn } from "node:child_process";

export function startXvfb() {
  return new Promise((resolveDisplay, reject) => {
    const xvfb = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"], {
      stdio: ["ignore", "ignore", "pipe", "pipe"],
    });
    let number = "";
    let errors = "";
    xvfb.stderr.on("data", (d) => (errors += d));
    xvfb.stdio[3].on("data", (d) => {
      number += d;
      if (number.includes("\n")) resolveDisplay({ xvfb, display: `:${number.trim()}` });
    });
    xvfb.once("exit", (code) => reject(new Error(`Xvfb exited with ${code}: ${errors}`)));
  });
}
