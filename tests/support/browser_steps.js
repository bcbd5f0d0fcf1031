// Drives headless Chromium through its DevTools protocol on a pipe, for the
// page tests that must click or drag: it loads a URL, runs a list of steps
// and prints one line per outcome for the calling test to read.
//
//   node browser_steps.js CHROMIUM PROFILE_DIR URL WIDTH,HEIGHT STEPS_JSON
//
// Steps (a JSON array, run in order; the first failure ends the run):
//   {"wait": "expression", "timeout": ms}   until the expression is true
//   {"eval": "expression"}                  prints RESULT n value
//   {"click": "css selector"}               a mouse click on its centre
//   {"drag": "css selector", "dx": n, "dy": n}
//   {"screenshot": "file.png"}
//   {"load": "expression"}                  evaluates it and waits for the
//                                           page it leads to
// Output lines: RESULT n json, CONSOLE text, RESPONSE status mime url,
// FAILED url reason, ERROR text, and DONE at a clean end.
"use strict";

const { spawn } = require("child_process");
const fs = require("fs");

const [chromium, profile, url, size, stepsText] = process.argv.slice(2);
const [width, height] = size.split(",").map(Number);
const steps = JSON.parse(stepsText);
const deadline = Date.now() + 90000;

const child = spawn(
    chromium,
    ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--remote-debugging-pipe",
     "--user-data-dir=" + profile, "about:blank"],
    { stdio: ["ignore", "ignore", "ignore", "pipe", "pipe"] });
const toBrowser = child.stdio[3];
const fromBrowser = child.stdio[4];

let nextId = 1;
const waiting = new Map();
const listeners = [];
let buffer = Buffer.alloc(0);

function out(line) { process.stdout.write(line.replace(/\n/g, " ") + "\n"); }

fromBrowser.on("data", (chunk) => {
    buffer = Buffer.concat([buffer, chunk]);
    for (let end = buffer.indexOf(0); end >= 0; end = buffer.indexOf(0)) {
        const message = JSON.parse(buffer.subarray(0, end).toString("utf8"));
        buffer = buffer.subarray(end + 1);
        if (message.id !== undefined && waiting.has(message.id)) {
            const { resolve, reject } = waiting.get(message.id);
            waiting.delete(message.id);
            if (message.error) reject(new Error(JSON.stringify(message.error)));
            else resolve(message.result);
        } else if (message.method) {
            for (const listener of listeners.slice()) listener(message);
        }
    }
});

function send(method, params, sessionId) {
    const id = nextId++;
    const message = { id, method, params: params || {} };
    if (sessionId) message.sessionId = sessionId;
    toBrowser.write(JSON.stringify(message) + "\0");
    return new Promise((resolve, reject) => waiting.set(id, { resolve, reject }));
}

function nextEvent(method, sessionId) {
    return new Promise((resolve) => {
        const listener = (message) => {
            if (message.method === method && message.sessionId === sessionId) {
                listeners.splice(listeners.indexOf(listener), 1);
                resolve(message.params);
            }
        };
        listeners.push(listener);
    });
}

function pause(ms) { return new Promise((resolve) => setTimeout(resolve, ms)); }

async function main() {
    const { targetId } = await send("Target.createTarget", { url: "about:blank" });
    const { sessionId } = await send("Target.attachToTarget", { targetId, flatten: true });
    const call = (method, params) => send(method, params, sessionId);
    listeners.push((message) => {
        if (message.sessionId !== sessionId) return;
        const p = message.params;
        if (message.method === "Runtime.consoleAPICalled" && (p.type === "error" || p.type === "warning")) {
            out("CONSOLE " + p.args.map((a) => a.value !== undefined ? String(a.value) : a.description).join(" "));
        } else if (message.method === "Runtime.exceptionThrown") {
            out("CONSOLE Uncaught " + (p.exceptionDetails.exception ? p.exceptionDetails.exception.description
                                                                      : p.exceptionDetails.text));
        } else if (message.method === "Log.entryAdded" && p.entry.level === "error") {
            out("CONSOLE " + p.entry.text + " " + (p.entry.url || ""));
        } else if (message.method === "Network.responseReceived") {
            out("RESPONSE " + p.response.status + " " + p.response.mimeType + " " + p.response.url);
        } else if (message.method === "Network.loadingFailed" && !p.canceled) {
            out("FAILED " + p.requestId + " " + p.errorText);
        }
    });
    await call("Page.enable");
    await call("Runtime.enable");
    await call("Network.enable");
    await call("Log.enable");
    await call("Emulation.setDeviceMetricsOverride",
               { width, height, deviceScaleFactor: 1, mobile: false });
    const evaluate = async (expression) => {
        const r = await call("Runtime.evaluate", { expression, returnByValue: true, awaitPromise: true });
        if (r.exceptionDetails) throw new Error("evaluation failed: " + expression);
        return r.result.value;
    };
    const centre = async (selector) => {
        const c = await evaluate("(() => { const e = document.querySelector(" + JSON.stringify(selector) +
                                 "); if (!e) return null; const r = e.getBoundingClientRect();" +
                                 " return [r.left + r.width / 2, r.top + r.height / 2]; })()");
        if (!c) throw new Error("no element " + selector);
        return c;
    };
    const mouse = (type, x, y, buttons) =>
        call("Input.dispatchMouseEvent", { type, x, y, button: "left", buttons, clickCount: 1 });

    let loaded = nextEvent("Page.loadEventFired", sessionId);
    await call("Page.navigate", { url });
    await loaded;

    for (let n = 0; n < steps.length; ++n) {
        const step = steps[n];
        if (step.wait !== undefined) {
            const until = Date.now() + (step.timeout || 30000);
            while (!(await evaluate(step.wait))) {
                if (Date.now() > until) throw new Error("timed out waiting for " + step.wait);
                await pause(50);
            }
        } else if (step.eval !== undefined) {
            out("RESULT " + n + " " + JSON.stringify(await evaluate(step.eval)));
        } else if (step.click !== undefined) {
            const [x, y] = await centre(step.click);
            await mouse("mouseMoved", x, y, 0);
            await mouse("mousePressed", x, y, 1);
            await mouse("mouseReleased", x, y, 0);
        } else if (step.drag !== undefined) {
            const [x, y] = await centre(step.drag);
            await mouse("mouseMoved", x, y, 0);
            await mouse("mousePressed", x, y, 1);
            for (let k = 1; k <= 5; ++k) {
                await mouse("mouseMoved", x + (step.dx || 0) * k / 5, y + (step.dy || 0) * k / 5, 1);
            }
            await mouse("mouseReleased", x + (step.dx || 0), y + (step.dy || 0), 0);
        } else if (step.screenshot !== undefined) {
            const shot = await call("Page.captureScreenshot", { format: "png" });
            fs.writeFileSync(step.screenshot, Buffer.from(shot.data, "base64"));
        } else if (step.load !== undefined) {
            loaded = nextEvent("Page.loadEventFired", sessionId);
            await evaluate(step.load);
            await loaded;
        }
    }
    out("DONE");
}

const timer = setInterval(() => {
    if (Date.now() > deadline) {
        out("ERROR the run took too long");
        child.kill("SIGKILL");
        process.exit(2);
    }
}, 500);

main().then(
    () => { clearInterval(timer); child.kill("SIGTERM"); process.exit(0); },
    (e) => { clearInterval(timer); out("ERROR " + e.message); child.kill("SIGKILL"); process.exit(1); });
