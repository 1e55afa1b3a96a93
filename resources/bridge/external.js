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
    var substring = String.prototype.substring;
    var charCodeAt = String.prototype.charCodeAt;
    var isWellFormed = String.prototype.isWellFormed;
    var join = Array.prototype.join;
    var push = Array.prototype.push;
    var isArray = Array.isArray;
    var base = location.protocol + "//" + location.host + config.prefix;

    // Always synchronous: WebKit leaves the Origin header, which the host checks, off
    // asynchronous requests to the scheme.
    function post(path, body) {
        var request = new Request();
        open.call(request, "POST", base + path, false);
        send.call(request, body);
        return request;
    }

    function check(request) {
        if (request.status !== 200) {
            throw new Error(request.status === 0 ? "The program did not answer." :
                                                   request.responseText);
        }
        return request;
    }

    function isPairAt(text, at) {
        var high = charCodeAt.call(text, at - 1);
        var low = charCodeAt.call(text, at);
        return high >= 0xD800 && high <= 0xDBFF && low >= 0xDC00 && low <= 0xDFFF;
    }

    // A long text goes ahead of its call in pieces, each as UTF-8 (the request's own encoding)
    // unless it holds a surrogate without its pair, which only a JSON string keeps.
    function stage(slot, text) {
        for (var at = 0; at < text.length;) {
            var end = at + config.pieceUnits;
            if (end >= text.length) {
                end = text.length;
            } else if (isPairAt(text, end)) {
                end -= 1;
            }
            var piece = substring.call(text, at, end);
            var raw = isWellFormed !== undefined && isWellFormed.call(piece);
            check(post("text/" + slot + "/" + at + (raw ? "/raw" : "/json"),
                       raw ? piece : stringify(piece)));
            at = end;
        }
    }

    function encodeArgument(value, slot) {
        switch (typeof value) {
        case "undefined":
            return [];
        case "string":
            if (value.length > config.inlineUnits) {
                stage(slot, value);
                return [slot];
            }
            return value;
        case "boolean":
            return value;
        case "number":
            return isFinite(value) ? value : [String(value)];
        default:
            return value === null ? null : String(value);
        }
    }

    function fetchResult(length) {
        var pieces = [];
        for (var at = 0; at < length;) {
            var body = check(post("result/" + at, "")).responseText;
            var piece = substring.call(body, 1);
            if (charCodeAt.call(body, 0) === 0x6A) { // "j"
                piece = parse(piece);
            }
            if (piece.length === 0) {
                throw new Error("The program did not answer.");
            }
            push.call(pieces, piece);
            at += piece.length;
        }
        return join.call(pieces, "");
    }

    function decodeResult(body) {
        if (body === "") {
            return undefined;
        }
        var value = parse(body);
        if (!isArray(value)) {
            return value;
        }
        return typeof value[0] === "number" ? fetchResult(value[0]) : Number(value[0]);
    }

    function call(name, args) {
        var encoded = [];
        for (var i = 0; i < args.length; ++i) {
            encoded[i] = encodeArgument(args[i], i);
        }
        return decodeResult(check(post("call/" + encodeURIComponent(name),
                                       stringify(encoded))).responseText);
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
