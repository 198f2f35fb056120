/*
 * Holds the whole proxy page as one constant, together with the marker that the renderer replaces.
 * In the browser the script first applies a colour scheme and tells its parent that it is ready,
 * then waits for a message with the app's HTML. That HTML is posted to the store route, and the
 * URL in the answer becomes the source of the nested frame. From then on messages are sorted by
 * their source window: those of the frame go to the parent, those of the parent are handled here
 * or passed to the frame.
 */
#pragma once

// The MCP app proxy page. The desktop interface loads it into a frame and speaks the MCP Apps
// window-message protocol with it; the page stores the app's HTML on the guest listener and
// shows it in a nested sandboxed frame from that other origin, relaying messages both ways and
// keeping the guest's colour scheme in step with the host's.
//
// The only request-dependent text is the "{{OUTER_CSP}}" placeholder in the policy meta
// element, inside double quotes. The page's script keeps "</" + "script" apart wherever it
// writes a script element of its own, so that the HTML parser never ends this one early.

#include <string_view>

namespace zelvo::acp {

// Must match the template's text character for character. If the two drifted apart, the renderer
// would find no match and send the page with the marker itself as its policy. The renderer also
// steps over exactly this many characters, 13, after each match.
inline constexpr std::string_view OUTER_CSP_PLACEHOLDER = "{{OUTER_CSP}}";

// Only a closing parenthesis followed by page and a quote ends this literal, so quotes and
// backslashes reach the browser as written. The script reads its policy back from the meta element
// and posts it with the HTML, so the guest page is stored with the policy this page runs under.
// The store URL keeps a path prefix: /x/mcp-app-proxy posts to /x/mcp-app-guest. If a second
// resource arrives while the first is being stored, the first finds generation 2 instead of its
// own 1 and attaches nothing. The resource message itself is not relayed; a theme change is both
// applied here and relayed.
inline constexpr std::string_view PROXY_PAGE_TEMPLATE = R"page(<!DOCTYPE html>
<html>
<head>
<meta charset="utf-8">
<meta name="referrer" content="no-referrer">
<meta name="color-scheme" content="light dark">
<meta http-equiv="Content-Security-Policy" content="{{OUTER_CSP}}">
<title>MCP App Sandbox</title>
<style>
html, body { margin: 0; padding: 0; width: 100%; height: 100%; overflow: hidden; }
iframe { width: 100%; height: 100%; border: none; }
</style>
</head>
<body>
<script>
(function () {
  "use strict";

  var RESOURCE_READY = "ui/notifications/sandbox-resource-ready";
  var HOST_CONTEXT_CHANGED = "ui/notifications/host-context-changed";
  var PROXY_READY = "ui/notifications/sandbox-proxy-ready";
  var DEFAULT_COLOR_SCHEME = "light dark";

  // The frame shown now; a frame is only put here once it is attached.
  var guestFrame = null;
  // Counts the resources received, so that a store that finishes after a newer resource
  // arrived does not attach a stale frame.
  var generation = 0;

  function getProxyParams() {
    var query = new URLSearchParams(window.location.search);
    var scheme = query.get("color_scheme");
    return {
      secret: query.get("secret") || "",
      colorScheme: scheme === "light" || scheme === "dark" ? scheme : null
    };
  }

  function getProxyBaseUrl() {
    var path = window.location.pathname;
    var marker = path.lastIndexOf("/mcp-app-proxy");
    return window.location.origin + (marker === -1 ? "" : path.slice(0, marker));
  }

  var params = getProxyParams();

  function isObject(value) {
    return value !== null && typeof value === "object";
  }

  function applyColorScheme(value) {
    var scheme = value || params.colorScheme || DEFAULT_COLOR_SCHEME;
    document.documentElement.style.colorScheme = scheme;
    if (document.body) document.body.style.colorScheme = scheme;
    if (guestFrame) guestFrame.style.colorScheme = scheme;
  }

  function removeGuestFrame() {
    if (guestFrame && guestFrame.parentNode) guestFrame.parentNode.removeChild(guestFrame);
    guestFrame = null;
  }

  function renderSandboxError(message) {
    removeGuestFrame();
    while (document.body.firstChild) document.body.removeChild(document.body.firstChild);
    var alert = document.createElement("div");
    alert.setAttribute("role", "alert");
    alert.style.boxSizing = "border-box";
    alert.style.width = "100%";
    alert.style.height = "100%";
    alert.style.padding = "16px";
    alert.style.color = "CanvasText";
    alert.style.background = "transparent";
    alert.style.font = "13px system-ui, sans-serif";
    alert.textContent = message;
    document.body.appendChild(alert);
  }

  function clearSandboxError() {
    var alerts = document.body.querySelectorAll("[role=alert]");
    for (var i = 0; i < alerts.length; i++) alerts[i].parentNode.removeChild(alerts[i]);
  }

  // Runs in the guest page before its own scripts: pins the colour scheme that the host chose
  // and answers prefers-color-scheme queries from it rather than from the system.
  function guestColorSchemeScript(scheme) {
    return "(function () {\n" +
      "  window.__mcpHostColorScheme = " + JSON.stringify(scheme) + ";\n" +
      "  function applyScheme() {\n" +
      "    var scheme = window.__mcpHostColorScheme;\n" +
      "    if (document.documentElement) document.documentElement.style.colorScheme = scheme;\n" +
      "    if (document.body) document.body.style.colorScheme = scheme;\n" +
      "    var meta = document.querySelector('meta[name=\"color-scheme\"]');\n" +
      "    if (meta) meta.setAttribute('content', scheme);\n" +
      "  }\n" +
      "  applyScheme();\n" +
      "  document.addEventListener('DOMContentLoaded', applyScheme);\n" +
      "  var browserMatchMedia = typeof window.matchMedia === 'function' ? window.matchMedia.bind(window) : null;\n" +
      "  function noop() {}\n" +
      "  window.matchMedia = function (query) {\n" +
      "    var normalized = String(query).replace(/\\s+/g, ' ').trim().toLowerCase();\n" +
      "    var wanted = normalized === '(prefers-color-scheme: dark)' ? 'dark'\n" +
      "      : normalized === '(prefers-color-scheme: light)' ? 'light' : null;\n" +
      "    if (wanted === null) return browserMatchMedia(query);\n" +
      "    return {\n" +
      "      matches: window.__mcpHostColorScheme === wanted,\n" +
      "      media: String(query),\n" +
      "      onchange: null,\n" +
      "      addListener: noop,\n" +
      "      removeListener: noop,\n" +
      "      addEventListener: noop,\n" +
      "      removeEventListener: noop,\n" +
      "      dispatchEvent: function () { return false; }\n" +
      "    };\n" +
      "  };\n" +
      "  window.addEventListener('message', function (event) {\n" +
      "    var data = event.data;\n" +
      "    if (!data || typeof data !== 'object' || data.method !== 'ui/notifications/host-context-changed') return;\n" +
      "    var theme = data.params && data.params.theme;\n" +
      "    if (theme !== 'light' && theme !== 'dark') return;\n" +
      "    window.__mcpHostColorScheme = theme;\n" +
      "    applyScheme();\n" +
      "  });\n" +
      "})();\n";
  }

  function injectGuestColorScheme(html) {
    if (!params.colorScheme) return html;
    var scheme = params.colorScheme === "dark" ? "dark" : "light";
    var prelude =
      '<meta name="color-scheme" content="' + scheme + '">' +
      '<style id="mcp-app-host-color-scheme">:root { color-scheme: ' + scheme + "; } " +
      "html, body { background: transparent; }</style>" +
      "<script>" + guestColorSchemeScript(scheme) + "</" + "script>";
    var stripped = html.replace(/<meta\b[^>]*\bname\s*=\s*(["'])color-scheme\1[^>]*>/gi, "");
    var head = /<head(?=[\s>\/])[^>]*>/i.exec(stripped);
    if (head) {
      var afterHead = head.index + head[0].length;
      return stripped.slice(0, afterHead) + prelude + stripped.slice(afterHead);
    }
    var root = /<html(?=[\s>\/])[^>]*>/i.exec(stripped);
    if (root) {
      var afterRoot = root.index + root[0].length;
      return stripped.slice(0, afterRoot) + "<head>" + prelude + "</head>" + stripped.slice(afterRoot);
    }
    return prelude + stripped;
  }

  function storeGuestHtml(html) {
    var policy = document.querySelector('meta[http-equiv="Content-Security-Policy"]');
    var csp = policy ? policy.getAttribute("content") || "" : "";
    return fetch(getProxyBaseUrl() + "/mcp-app-guest", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ secret: params.secret, html: html, csp: csp })
    }).then(function (response) {
      if (!response.ok) throw new Error("Failed to store guest HTML: " + response.status);
      return response.json();
    }).then(function (answer) {
      if (!isObject(answer) || typeof answer.guestUrl !== "string") {
        throw new Error("Guest URL missing from store response");
      }
      return answer.guestUrl;
    });
  }

  function createGuestIframe(html, permissions) {
    var mine = ++generation;
    removeGuestFrame();
    clearSandboxError();
    var frame = document.createElement("iframe");
    frame.setAttribute("sandbox", "allow-scripts allow-same-origin allow-forms");
    frame.setAttribute("referrerpolicy", "no-referrer");
    var allow = [];
    if (isObject(permissions)) {
      if (permissions.camera === true) allow.push("camera");
      if (permissions.microphone === true) allow.push("microphone");
      if (permissions.geolocation === true) allow.push("geolocation");
      if (permissions.clipboardWrite === true) allow.push("clipboard-write");
    }
    if (allow.length > 0) frame.setAttribute("allow", allow.join("; "));
    frame.style.width = "100%";
    frame.style.height = "100%";
    frame.style.border = "none";
    frame.style.background = "transparent";
    frame.style.colorScheme = params.colorScheme || DEFAULT_COLOR_SCHEME;
    storeGuestHtml(injectGuestColorScheme(html)).then(function (guestUrl) {
      if (mine !== generation) return;
      frame.src = guestUrl;
      document.body.appendChild(frame);
      guestFrame = frame;
    }).catch(function (error) {
      if (mine !== generation) return;
      console.error("Failed to store MCP app guest HTML:", error);
      renderSandboxError("Unable to load MCP app sandbox.");
    });
  }

  function postToGuest(message) {
    if (guestFrame && guestFrame.contentWindow) guestFrame.contentWindow.postMessage(message, "*");
  }

  function onHostMessage(message) {
    if (message.method === RESOURCE_READY) {
      var resource = isObject(message.params) ? message.params : {};
      createGuestIframe(typeof resource.html === "string" ? resource.html : "", resource.permissions);
      return;
    }
    if (message.method === HOST_CONTEXT_CHANGED && isObject(message.params)) {
      var theme = message.params.theme;
      if (theme === "light" || theme === "dark") applyColorScheme(theme);
    }
    postToGuest(message);
  }

  window.addEventListener("message", function (event) {
    if (!isObject(event.data)) return;
    if (guestFrame && guestFrame.contentWindow && event.source === guestFrame.contentWindow) {
      window.parent.postMessage(event.data, "*");
    } else if (event.source === window.parent) {
      onHostMessage(event.data);
    }
  });

  applyColorScheme();
  window.parent.postMessage({ jsonrpc: "2.0", method: PROXY_READY, params: {} }, "*");
})();
</script>
</body>
</html>
)page";

}  // namespace zelvo::acp
