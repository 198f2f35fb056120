"use strict";

// Runs the proxy page's script (the file named by the first argument) against a small model of
// the browser: a document, the page's window with its host and guest windows, and a fetch whose
// answers each scenario gives. Prints one line per scenario; exits non-zero at the first failure.

const fs = require("fs");
const vm = require("vm");
const assert = require("assert/strict");

const pageScript = fs.readFileSync(process.argv[2], "utf8");

const PROXY_READY = "ui/notifications/sandbox-proxy-ready";
const RESOURCE_READY = "ui/notifications/sandbox-resource-ready";
const HOST_CONTEXT_CHANGED = "ui/notifications/host-context-changed";
const OUTER_CSP = "default-src 'none'; frame-src 'self' http://127.0.0.1:5000";
const GUEST_URL = "http://127.0.0.1:5000/mcp-app-guest?nonce=n1";

// Values made in the page's realm compare by their JSON form.
const plain = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));

class FakeWindow {
  constructor(name) {
    this.name = name;
    this.posted = [];
  }
  postMessage(data, target) {
    this.posted.push({ data: plain(data), target });
  }
}

class Element {
  constructor(tag) {
    this.tagName = tag.toUpperCase();
    this.attributes = new Map();
    this.style = {};
    this.children = [];
    this.parentNode = null;
    this.text = "";
    if (this.tagName === "IFRAME") this.frameWindow = new FakeWindow("guest");
  }
  setAttribute(name, value) {
    this.attributes.set(name.toLowerCase(), String(value));
  }
  getAttribute(name) {
    const value = this.attributes.get(name.toLowerCase());
    return value === undefined ? null : value;
  }
  appendChild(child) {
    if (child.parentNode) child.parentNode.removeChild(child);
    child.parentNode = this;
    this.children.push(child);
    return child;
  }
  removeChild(child) {
    const at = this.children.indexOf(child);
    if (at < 0) throw new Error("removeChild of a node that is not a child");
    this.children.splice(at, 1);
    child.parentNode = null;
    return child;
  }
  get firstChild() {
    return this.children[0] || null;
  }
  get textContent() {
    return this.text + this.children.map((child) => child.textContent).join("");
  }
  set textContent(value) {
    this.children = [];
    this.text = String(value);
  }
  get src() {
    return this.getAttribute("src") || "";
  }
  set src(value) {
    this.setAttribute("src", value);
  }
  // A frame has a window only while it is in the document.
  get contentWindow() {
    if (!this.frameWindow) return undefined;
    let node = this;
    while (node.parentNode) node = node.parentNode;
    return node.isDocumentRoot ? this.frameWindow : null;
  }
  matches(selector) {
    const parsed = /^(\w*)\[([\w-]+)=(?:"([^"]*)"|([^\]]*))\]$/.exec(selector);
    if (!parsed) throw new Error("selector not modelled: " + selector);
    if (parsed[1] && parsed[1].toUpperCase() !== this.tagName) return false;
    return this.getAttribute(parsed[2]) === (parsed[3] !== undefined ? parsed[3] : parsed[4]);
  }
  querySelectorAll(selector) {
    const found = [];
    const walk = (node) => {
      for (const child of node.children) {
        if (child.matches(selector)) found.push(child);
        walk(child);
      }
    };
    walk(this);
    return found;
  }
  querySelector(selector) {
    return this.querySelectorAll(selector)[0] || null;
  }
}

function element(tag, attributes) {
  const made = new Element(tag);
  for (const [name, value] of Object.entries(attributes || {})) made.setAttribute(name, value);
  return made;
}

// One load of the page at `href`.
function loadPage(href, options) {
  const url = new URL(href);
  const html = element("html");
  html.isDocumentRoot = true;
  const head = html.appendChild(element("head"));
  head.appendChild(element("meta", { charset: "utf-8" }));
  if (!(options && options.withoutPolicy)) {
    head.appendChild(element("meta", { "http-equiv": "Content-Security-Policy", content: OUTER_CSP }));
  }
  const body = html.appendChild(element("body"));
  body.appendChild(element("script"));
  const document = {
    documentElement: html,
    body,
    createElement: (tag) => new Element(tag),
    querySelector: (selector) => html.querySelector(selector),
    querySelectorAll: (selector) => html.querySelectorAll(selector),
  };
  const listeners = [];
  const host = new FakeWindow("host");
  const window = {
    location: { href, origin: url.origin, pathname: url.pathname, search: url.search },
    parent: host,
    addEventListener(type, listener) {
      if (type === "message") listeners.push(listener);
    },
  };
  const fetches = [];
  const fetch = (resource, init) =>
    new Promise((resolve, reject) => {
      fetches.push({ url: String(resource), init, body: JSON.parse(init.body), resolve, reject });
    });
  const errors = [];
  const console = { error: (...args) => errors.push(args) };
  vm.runInNewContext(pageScript, { window, document, fetch, console, URLSearchParams });

  const page = {
    window, document, host, fetches, errors,
    send(data, source) {
      for (const listener of listeners) listener({ data, source });
    },
    fromHost(data) {
      page.send(data, host);
    },
    frames() {
      return body.children.filter((child) => child.tagName === "IFRAME");
    },
    alerts() {
      return body.querySelectorAll("[role=alert]");
    },
    // Answers the store request `index` (by default the last one).
    async answer(status, json, index) {
      const call = fetches[index === undefined ? fetches.length - 1 : index];
      call.resolve({ ok: status >= 200 && status < 300, status, json: async () => json });
      await settle();
    },
  };
  return page;
}

async function settle() {
  for (let i = 0; i < 10; i++) await new Promise((resolve) => setImmediate(resolve));
}

function resourceReady(html, permissions) {
  const params = {};
  if (html !== undefined) params.html = html;
  if (permissions !== undefined) params.permissions = permissions;
  return { jsonrpc: "2.0", method: RESOURCE_READY, params };
}

const scenarios = [];
const scenario = (name, run) => scenarios.push({ name, run });

scenario("announces readiness once and applies the query's colour scheme", async () => {
  const page = loadPage("http://127.0.0.1:7000/mcp-app-proxy?secret=k&color_scheme=dark");
  assert.deepEqual(page.host.posted, [
    { data: { jsonrpc: "2.0", method: PROXY_READY, params: {} }, target: "*" },
  ]);
  assert.equal(page.document.documentElement.style.colorScheme, "dark");
  assert.equal(page.document.body.style.colorScheme, "dark");
  for (const scheme of ["purple", "Dark", ""]) {
    const other = loadPage("http://127.0.0.1:7000/mcp-app-proxy?secret=k&color_scheme=" + scheme);
    assert.equal(other.document.documentElement.style.colorScheme, "light dark", scheme);
  }
});

scenario("drops host messages while no guest frame is attached", async () => {
  const page = loadPage("http://127.0.0.1:7000/mcp-app-proxy?secret=k");
  page.fromHost({ jsonrpc: "2.0", method: "ui/notifications/tool-input", params: {} });
  page.fromHost("not an object");
  page.fromHost(null);
  page.fromHost(resourceReady("<p>x</p>"));
  page.fromHost({ jsonrpc: "2.0", method: "ui/notifications/tool-input", params: {} });
  assert.equal(page.frames().length, 0, "the frame waits for its store");
  await page.answer(200, { nonce: "n1", guestUrl: GUEST_URL });
  const [frame] = page.frames();
  assert.deepEqual(frame.frameWindow.posted, [], "nothing was queued for the frame");
  assert.equal(page.host.posted.length, 1);
});

scenario("stores the app's HTML with the page's policy and shows it from the guest URL", async () => {
  const page = loadPage("http://127.0.0.1:7000/base/mcp-app-proxy?secret=a%20b%2Bc&color_scheme=dark");
  page.fromHost(resourceReady("<p>app</p>", { camera: true, microphone: false, geolocation: true, clipboardWrite: true }));
  assert.equal(page.fetches.length, 1);
  const [call] = page.fetches;
  assert.equal(call.url, "http://127.0.0.1:7000/base/mcp-app-guest");
  assert.equal(call.init.method, "POST");
  assert.deepEqual(plain(call.init.headers), { "Content-Type": "application/json" });
  assert.deepEqual(Object.keys(call.body), ["secret", "html", "csp"]);
  assert.equal(call.body.secret, "a b+c");
  assert.equal(call.body.csp, OUTER_CSP);
  assert.ok(call.body.html.endsWith("<p>app</p>"));

  await page.answer(200, { nonce: "n1", guestUrl: GUEST_URL });
  const frames = page.frames();
  assert.equal(frames.length, 1);
  const [frame] = frames;
  assert.equal(frame.src, GUEST_URL);
  assert.equal(frame.getAttribute("sandbox"), "allow-scripts allow-same-origin allow-forms");
  assert.equal(frame.getAttribute("referrerpolicy"), "no-referrer");
  assert.equal(frame.getAttribute("allow"), "camera; geolocation; clipboard-write");
  assert.equal(frame.style.width, "100%");
  assert.equal(frame.style.height, "100%");
  assert.equal(frame.style.background, "transparent");
  assert.ok(/^(none|0)/.test(frame.style.border), frame.style.border);
  assert.equal(frame.style.colorScheme, "dark");
  assert.equal(page.errors.length, 0);
});

scenario("without permissions the frame has no allow attribute, and absent HTML is empty", async () => {
  for (const permissions of [undefined, {}, { camera: false, microphone: "yes" }, "camera"]) {
    const page = loadPage("http://127.0.0.1:7000/mcp-app-proxy?secret=k");
    page.fromHost(resourceReady(undefined, permissions));
    assert.equal(page.fetches[0].body.html, "");
    await page.answer(200, { guestUrl: GUEST_URL });
    assert.equal(page.frames()[0].getAttribute("allow"), null, JSON.stringify(permissions));
  }
  const page = loadPage("http://127.0.0.1:7000/mcp-app-proxy");
  page.fromHost({ jsonrpc: "2.0", method: RESOURCE_READY });
  assert.equal(page.fetches[0].body.secret, "");
  assert.equal(page.fetches[0].body.html, "");
});

scenario("relays messages between the host and the guest", async () => {
  const page = loadPage("http://127.0.0.1:7000/mcp-app-proxy?secret=k");
  page.fromHost(resourceReady("<p>x</p>"));
  await page.answer(200, { guestUrl: GUEST_URL });
  const [frame] = page.frames();
  const guest = frame.contentWindow;

  const toolResult = { jsonrpc: "2.0", method: "ui/notifications/tool-result", params: { content: [] } };
  page.fromHost(toolResult);
  assert.deepEqual(guest.posted, [{ data: toolResult, target: "*" }]);

  const request = { jsonrpc: "2.0", id: 3, method: "tools/call", params: { name: "example" } };
  page.send(request, guest);
  assert.deepEqual(page.host.posted.slice(1), [{ data: request, target: "*" }]);

  page.send("text", guest);
  page.send({ jsonrpc: "2.0", method: "from/elsewhere" }, new FakeWindow("stranger"));
  assert.equal(page.host.posted.length, 2, "only objects from the guest go to the host");
  assert.equal(guest.posted.length, 1, "messages from strangers go nowhere");
});

scenario("a host theme change applies to the page and the frame and reaches the guest", async () => {
  const page = loadPage("http://127.0.0.1:7000/mcp-app-proxy?secret=k&color_scheme=dark");
  page.fromHost(resourceReady("<p>x</p>"));
  await page.answer(200, { guestUrl: GUEST_URL });
  const [frame] = page.frames();
  const changed = { jsonrpc: "2.0", method: HOST_CONTEXT_CHANGED, params: { theme: "light" } };
  page.fromHost(changed);
  for (const style of [page.document.documentElement.style, page.document.body.style, frame.style]) {
    assert.equal(style.colorScheme, "light");
  }
  const odd = { jsonrpc: "2.0", method: HOST_CONTEXT_CHANGED, params: { theme: "sepia" } };
  page.fromHost(odd);
  assert.equal(frame.style.colorScheme, "light");
  const bare = { jsonrpc: "2.0", method: HOST_CONTEXT_CHANGED };
  page.fromHost(bare);
  assert.deepEqual(frame.contentWindow.posted.map((p) => p.data), [changed, odd, bare]);
});

scenario("a second resource replaces the first frame", async () => {
  const page = loadPage("http://127.0.0.1:7000/mcp-app-proxy?secret=k");
  page.fromHost(resourceReady("<p>one</p>"));
  await page.answer(200, { guestUrl: GUEST_URL });
  const first = page.frames()[0];
  const firstWindow = first.contentWindow;
  page.fromHost(resourceReady("<p>two</p>"));
  assert.equal(page.frames().length, 0, "the earlier frame goes at once");
  page.fromHost({ jsonrpc: "2.0", method: "ui/notifications/tool-input" });
  assert.equal(firstWindow.posted.length, 0);
  await page.answer(200, { guestUrl: GUEST_URL.replace("n1", "n2") });
  const frames = page.frames();
  assert.equal(frames.length, 1);
  assert.notEqual(frames[0], first);
  assert.equal(frames[0].src, GUEST_URL.replace("n1", "n2"));
  assert.equal(page.host.posted.length, 1, "readiness is announced once per load");
});

scenario("a store that finishes after a newer resource arrived is dropped", async () => {
  const page = loadPage("http://127.0.0.1:7000/mcp-app-proxy?secret=k");
  page.fromHost(resourceReady("<p>old</p>"));
  page.fromHost(resourceReady("<p>new</p>"));
  await page.answer(200, { guestUrl: "http://127.0.0.1:5000/mcp-app-guest?nonce=new" }, 1);
  await page.answer(200, { guestUrl: "http://127.0.0.1:5000/mcp-app-guest?nonce=old" }, 0);
  const frames = page.frames();
  assert.equal(frames.length, 1);
  assert.equal(frames[0].src, "http://127.0.0.1:5000/mcp-app-guest?nonce=new");
});

scenario("a failed store shows the error display and logs its cause", async () => {
  const cases = [
    { answer: (page) => page.answer(401, "Unauthorized"), cause: "Failed to store guest HTML: 401" },
    { answer: (page) => page.answer(200, { nonce: "n1" }), cause: "Guest URL missing from store response" },
    { answer: (page) => page.answer(200, { guestUrl: 5 }), cause: "Guest URL missing from store response" },
    { answer: (page) => page.answer(200, null), cause: "Guest URL missing from store response" },
    {
      answer: async (page) => {
        page.fetches[0].reject(new Error("connection refused"));
        await settle();
      },
      cause: "connection refused",
    },
  ];
  for (const { answer, cause } of cases) {
    const page = loadPage("http://127.0.0.1:7000/mcp-app-proxy?secret=k");
    page.fromHost(resourceReady("<p>x</p>"));
    await answer(page);
    assert.equal(page.errors.length, 1, cause);
    assert.equal(page.errors[0][0], "Failed to store MCP app guest HTML:");
    assert.equal(page.errors[0][1].message, cause);
    const body = page.document.body;
    assert.equal(body.children.length, 1, "the display replaces the body's content");
    const [display] = body.children;
    assert.equal(display.getAttribute("role"), "alert");
    assert.equal(display.textContent, "Unable to load MCP app sandbox.");
    assert.equal(display.style.padding, "16px");
    assert.equal(display.style.color, "CanvasText");
    assert.equal(page.frames().length, 0);
  }
});

scenario("a new resource after a failed store replaces the error display", async () => {
  const page = loadPage("http://127.0.0.1:7000/mcp-app-proxy?secret=k");
  page.fromHost(resourceReady("<p>x</p>"));
  await page.answer(500, "");
  assert.equal(page.alerts().length, 1);
  page.fromHost(resourceReady("<p>y</p>"));
  await page.answer(200, { guestUrl: GUEST_URL });
  assert.equal(page.alerts().length, 0);
  assert.equal(page.frames().length, 1);
});

scenario("the store goes to the path before the last /mcp-app-proxy, or to the origin", async () => {
  const cases = [
    ["http://127.0.0.1:7000/mcp-app-proxy?secret=k", "http://127.0.0.1:7000/mcp-app-guest"],
    ["http://127.0.0.1:7000/a/mcp-app-proxy/b/mcp-app-proxy?secret=k", "http://127.0.0.1:7000/a/mcp-app-proxy/b/mcp-app-guest"],
    ["http://localhost:7000/elsewhere?secret=k", "http://localhost:7000/mcp-app-guest"],
  ];
  for (const [href, store] of cases) {
    const page = loadPage(href);
    page.fromHost(resourceReady("<p>x</p>"));
    assert.equal(page.fetches[0].url, store, href);
  }
  const page = loadPage("http://127.0.0.1:7000/mcp-app-proxy?secret=k", { withoutPolicy: true });
  page.fromHost(resourceReady("<p>x</p>"));
  assert.equal(page.fetches[0].body.csp, "");
});

// The HTML the page stores for `html` when the query gives `scheme`.
function prepared(html, scheme) {
  const query = scheme ? "&color_scheme=" + scheme : "";
  const page = loadPage("http://127.0.0.1:7000/mcp-app-proxy?secret=k" + query);
  page.fromHost(resourceReady(html));
  return page.fetches[0].body.html;
}

function preludeOf(text, scheme) {
  const start = '<meta name="color-scheme" content="' + scheme + '">';
  assert.ok(text.startsWith(start), text);
  const end = text.indexOf("</script>");
  assert.ok(end > 0, text);
  return text.slice(0, end + "</script>".length);
}

scenario("the colour-scheme prelude goes into the guest HTML where the document begins", async () => {
  const withHead = "<!doctype html><html><HEAD data-x=1><meta name='Color-Scheme' content='light'>" +
    '<META NAME="color-scheme" content="light dark"><title>t</title></head><body></body></html>';
  const out = prepared(withHead, "dark");
  const at = out.indexOf("<HEAD data-x=1>") + "<HEAD data-x=1>".length;
  assert.equal(out.slice(0, at), "<!doctype html><html><HEAD data-x=1>");
  const prelude = preludeOf(out.slice(at), "dark");
  assert.equal(out.slice(at + prelude.length), "<title>t</title></head><body></body></html>",
    "every color-scheme meta element of the app is removed");
  assert.ok(prelude.includes('<style id="mcp-app-host-color-scheme">'));
  assert.ok(/:root\s*\{\s*color-scheme:\s*dark;?\s*\}/.test(prelude));
  assert.ok(/html,\s*body\s*\{\s*background:\s*transparent;?\s*\}/.test(prelude));

  const withoutHead = prepared('<html lang="en"><header>top</header><p>x</p></html>', "light");
  assert.ok(withoutHead.startsWith('<html lang="en"><head>'), withoutHead);
  const lightPrelude = preludeOf(withoutHead.slice('<html lang="en"><head>'.length), "light");
  assert.equal(withoutHead.slice('<html lang="en"><head>'.length + lightPrelude.length), "</head><header>top</header><p>x</p></html>");

  const bare = prepared("<p>fragment</p>", "dark");
  assert.equal(bare.slice(preludeOf(bare, "dark").length), "<p>fragment</p>");

  const untouched = "<html><head><meta name='color-scheme' content='light'></head></html>";
  assert.equal(prepared(untouched, undefined), untouched, "without a query scheme the HTML is kept");
  assert.equal(prepared(untouched, "sepia"), untouched);
});

scenario("the prelude pins the guest's colour scheme and its media queries", async () => {
  const prelude = preludeOf(prepared("<p>x</p>", "dark"), "dark");
  const code = prelude.slice(prelude.indexOf("<script>") + "<script>".length, prelude.length - "</script>".length);

  const meta = element("meta", { name: "color-scheme", content: "light" });
  const documentListeners = {};
  const document = {
    documentElement: { style: {} },
    body: null,
    querySelector: (selector) => (selector.includes("color-scheme") ? meta : null),
    addEventListener: (type, listener) => {
      documentListeners[type] = listener;
    },
  };
  const messageListeners = [];
  const browserQueries = [];
  const window = {
    matchMedia(query) {
      browserQueries.push(query);
      return { browser: true, query };
    },
    addEventListener(type, listener) {
      if (type === "message") messageListeners.push(listener);
    },
  };
  vm.runInNewContext(code, { window, document });

  assert.equal(window.__mcpHostColorScheme, "dark");
  assert.equal(document.documentElement.style.colorScheme, "dark");
  assert.equal(meta.getAttribute("content"), "dark");
  document.body = { style: {} };
  documentListeners.DOMContentLoaded();
  assert.equal(document.body.style.colorScheme, "dark", "applied again once the document has loaded");

  const dark = window.matchMedia("  (Prefers-Color-Scheme:   DARK) ");
  assert.equal(dark.matches, true);
  assert.equal(window.matchMedia("(prefers-color-scheme: light)").matches, false);
  dark.addListener(() => {});
  dark.addEventListener("change", () => {});
  dark.removeEventListener("change", () => {});
  assert.deepEqual(browserQueries, []);
  assert.deepEqual(window.matchMedia("(min-width: 600px)"), { browser: true, query: "(min-width: 600px)" });
  assert.deepEqual(window.matchMedia("(prefers-color-scheme:dark)"), { browser: true, query: "(prefers-color-scheme:dark)" });

  const deliver = (data) => messageListeners.forEach((listener) => listener({ data }));
  deliver({ jsonrpc: "2.0", method: HOST_CONTEXT_CHANGED, params: { theme: "sepia" } });
  deliver({ jsonrpc: "2.0", method: "ui/other", params: { theme: "light" } });
  deliver("text");
  assert.equal(window.__mcpHostColorScheme, "dark");
  deliver({ jsonrpc: "2.0", method: HOST_CONTEXT_CHANGED, params: { theme: "light" } });
  assert.equal(window.__mcpHostColorScheme, "light");
  assert.equal(window.matchMedia("(prefers-color-scheme: dark)").matches, false);
  assert.equal(window.matchMedia("(prefers-color-scheme: light)").matches, true);
  assert.equal(document.documentElement.style.colorScheme, "light");
  assert.equal(document.body.style.colorScheme, "light");
  assert.equal(meta.getAttribute("content"), "light");
});

(async () => {
  for (const { name, run } of scenarios) {
    try {
      await run();
      console.log("ok - " + name);
    } catch (error) {
      console.log("not ok - " + name + "\n" + (error && error.stack ? error.stack : error));
      process.exit(1);
    }
  }
  console.log("passed " + scenarios.length);
})();
