// Audio and video of the publication for its own pages. The engine's media player reads no
// custom scheme, so qmp: sources of media elements are handed to the player through the
// program's loopback route instead; every other address passes unchanged. Injected at document
// start into qmp: documents only: the route's address carries this run's token.
(function (base) {
    "use strict";
    if (location.protocol !== "qmp:" || typeof HTMLMediaElement === "undefined") {
        return;
    }
    var prefix = "qmp://";
    var MediaElement = HTMLMediaElement;
    var SourceElement = HTMLSourceElement;
    var setAttribute = Element.prototype.setAttribute;
    var getAttribute = Element.prototype.getAttribute;
    var load = MediaElement.prototype.load;

    function toRoute(value) {
        var text = String(value);
        var url;
        try {
            url = new URL(text, document.baseURI);
        } catch (e) {
            return text;
        }
        if (url.protocol !== "qmp:") {
            return text;
        }
        return base + url.href.slice(prefix.length);
    }
    function fromRoute(value) {
        return typeof value === "string" && value.indexOf(base) === 0
            ? prefix + value.slice(base.length)
            : value;
    }
    function isMediaSource(element) {
        return element instanceof MediaElement || element instanceof SourceElement;
    }

    // Pages read back the address they gave.
    function wrapSource(proto) {
        var own = Object.getOwnPropertyDescriptor(proto, "src");
        if (!own || !own.set || !own.get) {
            return;
        }
        Object.defineProperty(proto, "src", {
            configurable: true,
            enumerable: own.enumerable,
            get: function () { return fromRoute(own.get.call(this)); },
            set: function (value) { own.set.call(this, toRoute(value)); }
        });
    }
    wrapSource(MediaElement.prototype);
    wrapSource(SourceElement.prototype);
    var currentSrc = Object.getOwnPropertyDescriptor(MediaElement.prototype, "currentSrc");
    if (currentSrc && currentSrc.get) {
        Object.defineProperty(MediaElement.prototype, "currentSrc", {
            configurable: true,
            enumerable: currentSrc.enumerable,
            get: function () { return fromRoute(currentSrc.get.call(this)); }
        });
    }

    Element.prototype.setAttribute = function (name, value) {
        if (isMediaSource(this) && String(name).toLowerCase() === "src") {
            value = toRoute(value);
        }
        return setAttribute.call(this, name, value);
    };

    var NativeAudio = window.Audio;
    if (typeof NativeAudio === "function") {
        var Audio = function Audio(src) {
            return arguments.length && src !== undefined ? new NativeAudio(toRoute(src))
                                                         : new NativeAudio();
        };
        Audio.prototype = NativeAudio.prototype;
        window.Audio = Audio;
    }

    // Elements from the parser, innerHTML and attribute nodes arrive here.
    function fix(element) {
        var value = getAttribute.call(element, "src");
        if (value === null) {
            return;
        }
        var mapped = toRoute(value);
        if (mapped === value) {
            return;
        }
        setAttribute.call(element, "src", mapped);
        // A source child is read only while the element picks its resource: pick again when
        // the qmp: one was already refused or is about to be.
        var media = element.parentNode;
        if (element instanceof SourceElement && media instanceof MediaElement &&
            getAttribute.call(media, "src") === null) {
            load.call(media);
        }
    }
    function fixTree(node) {
        if (isMediaSource(node)) {
            fix(node);
        }
        if (node.querySelectorAll) {
            var found = node.querySelectorAll("video, audio, source");
            for (var i = 0; i < found.length; ++i) {
                fix(found[i]);
            }
        }
    }
    new MutationObserver(function (records) {
        for (var i = 0; i < records.length; ++i) {
            var record = records[i];
            if (record.type === "attributes") {
                if (isMediaSource(record.target)) {
                    fix(record.target);
                }
                continue;
            }
            for (var j = 0; j < record.addedNodes.length; ++j) {
                fixTree(record.addedNodes[j]);
            }
        }
    }).observe(document, {childList: true, subtree: true, attributes: true,
                          attributeFilter: ["src"]});
})(QUILLMARK_MEDIA_BASE);
