// window.external for the publication's own pages. Injected at document start into qmp:
// documents; every call goes synchronously to the host through the page's own origin, as pages
// written for this system expect a return value at once.
(function (config) {
    "use strict";
    if (location.protocol !== "qmp:") {
        return;
    }

    // Captured now, so that a page replacing them later cannot break the bridge.
    var Request = XMLHttpRequest;
    var open = Request.prototype.open;
    var send = Request.prototype.send;
    var stringify = JSON.stringify;
    var parse = JSON.parse;
    var base = location.protocol + "//" + location.host + config.prefix;

    // Always synchronous: WebKit leaves the Origin header, which the host checks, off
    // asynchronous requests to the scheme.
    function post(path, body) {
        var request = new Request();
        open.call(request, "POST", base + path, false);
        send.call(request, body);
        return request;
    }

    function encodeArgument(value) {
        switch (typeof value) {
        case "undefined":
            return [];
        case "boolean":
        case "string":
            return value;
        case "number":
            return isFinite(value) ? value : [String(value)];
        default:
            return value === null ? null : String(value);
        }
    }

    function decodeResult(body) {
        if (body === "") {
            return undefined;
        }
        var value = parse(body);
        return Array.isArray(value) ? Number(value[0]) : value;
    }

    function call(name, args) {
        var request = post("call/" + encodeURIComponent(name),
                           stringify(Array.prototype.map.call(args, encodeArgument)));
        if (request.status !== 200) {
            throw new Error(request.status === 0 ? "The program did not answer." :
                                                   request.responseText);
        }
        return decodeResult(request.responseText);
    }

    // Names match without regard to ASCII letter case, as the host's table does.
    function fold(name) {
        return name.replace(/[A-Z]/g, function (c) { return c.toLowerCase(); });
    }

    var names = {};
    config.names.forEach(function (name) {
        names[fold(name)] = name;
    });

    function lookup(property) {
        return typeof property === "string" ? names[fold(property)] : undefined;
    }

    // Reading a member runs its function when the value is used (window.external.appIsRuntime
    // == 1), and calling it runs it with the arguments; either way the host is asked once.
    function member(name) {
        var invoke = function () { return call(name, arguments); };
        invoke[Symbol.toPrimitive] = function () { return call(name, []); };
        return invoke;
    }

    var external = new Proxy({}, {
        get: function (target, property) {
            var name = lookup(property);
            if (name !== undefined) {
                return member(name);
            }
            if (typeof property === "symbol") {
                return undefined;
            }
            throw new TypeError("Object doesn't support property or method '" +
                                String(property) + "'");
        },
        has: function (target, property) { return lookup(property) !== undefined; },
        set: function () { return false; },
        defineProperty: function () { return false; },
        deleteProperty: function () { return false; },
        ownKeys: function () { return []; },
    });

    Object.defineProperty(window, "external", {
        value: external,
        writable: false,
        enumerable: true,
        configurable: false,
    });

    if (window === window.top) {
        // WebKit does not let a page close a window that it has navigated; the host decides.
        window.close = function () { post("close", ""); };
    }

    if (config.reportErrors) {
        window.addEventListener("error", function (event) {
            if (!event.message) {
                return;
            }
            post("error", stringify([String(event.message), String(event.filename || ""),
                                     event.lineno | 0, event.colno | 0]));
        });
    }
})(QUILLMARK_BRIDGE_CONFIG);
