// window.external for the publication's own pages. Injected at document start into qmp:
// documents; every call goes synchronously to the host, as pages written for this system expect
// a return value at once: through the native call that the program's web process module gives
// these documents, or, where there is none, through the page's own origin.
(function (config) {
    "use strict";
    if (location.protocol !== "qmp:") {
        return;
    }

    // Taken away before any script of the page runs.
    var host = window[config.host];
    if (host !== undefined) {
        delete window[config.host];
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

    var NativeBuffer = ArrayBuffer;
    var Units = Uint16Array;
    var Bytes = Uint8Array;
    var decode = TextDecoder.prototype.decode;
    var decoder = host === undefined ? null : new TextDecoder("utf-8", {ignoreBOM: true});
    var scratch = null;
    var release = 0;
    var setTimeout = window.setTimeout;
    var clearTimeout = window.clearTimeout;

    // The buffer that long texts cross in, as UTF-16 code units on their way out and as UTF-8
    // on their way back; it grows to the longest and gives its memory back after each call.
    function room(bytes) {
        if (scratch === null || scratch.byteLength < bytes) {
            scratch = null;
            scratch = new NativeBuffer(Math.ceil(bytes / 1048576) * 1048576);
            host(11, scratch);
        }
        return scratch;
    }

    function isPlain(value) {
        var type = typeof value;
        return value === null || type === "undefined" || type === "boolean" ||
               type === "number" || type === "string";
    }

    function hostCall(name, args) {
        var encoded = [], table = [], texts = [], units = 0;
        for (var i = 0; i < args.length; ++i) {
            var value = isPlain(args[i]) ? args[i] : String(args[i]);
            if (typeof value === "string" && value.length > config.inlineUnits) {
                encoded[i] = [i];
                push.call(table, i, value.length);
                push.call(texts, value);
                units += value.length;
            } else {
                encoded[i] = encodeArgument(value, i);
            }
        }
        var buffer = null;
        if (units > 0) {
            buffer = room(units * 2);
            var view = new Units(buffer, 0, units), at = 0;
            for (var t = 0; t < texts.length; ++t) {
                var text = texts[t], length = text.length;
                for (var j = 0; j < length; ++j) {
                    view[at++] = charCodeAt.call(text, j);
                }
            }
        }
        var answer = host(2, name, stringify(encoded), buffer, table);
        var result = answer[2];
        if (answer[1] === 1) {
            var bytes = room(result);
            host(10, bytes);
            result = decode.call(decoder, new Bytes(bytes, 0, result));
        }
        if (scratch !== null && scratch.byteLength > 8388608) {
            // The memory goes back once no long text has crossed for a while.
            clearTimeout(release);
            release = setTimeout(function () {
                if (scratch !== null) {
                    host(12, scratch);
                }
            }, 2000);
        }
        if (answer[0]) {
            throw new Error(result);
        }
        return answer[1] === 0 ? decodeResult(result) : result;
    }

    function call(name, args) {
        if (host !== undefined) {
            return hostCall(name, args);
        }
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
        window.close = function () {
            if (host === undefined) {
                post("close", "");
                return;
            }
            try {
                host(3);
            } catch (e) {
            }
        };
    }

    if (config.reportErrors) {
        window.addEventListener("error", function (event) {
            if (!event.message) {
                return;
            }
            var report = [String(event.message), String(event.filename || ""),
                          event.lineno | 0, event.colno | 0];
            if (host === undefined) {
                post("error", stringify(report));
                return;
            }
            // A failure here must not raise another error event.
            try {
                host(4, "", stringify(report));
            } catch (e) {
            }
        });
    }
})(QUILLMARK_BRIDGE_CONFIG);
