// The web viewer page: plays the viewer binary that the export appends as WA.embeded_document (Base64) at the end
// of this script. The player (the engine compiled to WebAssembly, above) draws with WebGL 2 on the canvas; the
// browser decodes the pictures; pointer and wheel input go to the player as the editor's preview takes them.
var WA = {
  embeded_document: '',
  frames: 0,  // frames drawn

  fail: function (text) {
    var box = document.getElementById('error');
    box.textContent = text;
    box.hidden = false;
    document.getElementById('viewer').hidden = true;
  },

  decodeBase64: function (text) {
    var binary = atob(text);
    var bytes = new Uint8Array(binary.length);
    for (var i = 0; i < binary.length; ++i) bytes[i] = binary.charCodeAt(i);
    return bytes;
  },

  // Straight RGBA pixels of a PNG, rows top first.
  decodePicture: function (png) {
    return createImageBitmap(new Blob([png], { type: 'image/png' }), { premultiplyAlpha: 'none', colorSpaceConversion: 'none' })
      .then(function (bitmap) {
        var canvas = document.createElement('canvas');
        canvas.width = bitmap.width;
        canvas.height = bitmap.height;
        var context = canvas.getContext('2d');
        context.drawImage(bitmap, 0, 0);
        return context.getImageData(0, 0, bitmap.width, bitmap.height);
      });
  },

  start: function () {
    var canvas = document.getElementById('viewer');
    if (!WA.embeded_document) return WA.fail('This page holds no prototype.');
    var bytes;
    try {
      bytes = WA.decodeBase64(WA.embeded_document);
    } catch (e) {
      return WA.fail('The prototype in this page is damaged.');
    }
    return createViewerModule().then(function (M) {
      WA.module = M;
      var name = M.allocateUTF8('#viewer');
      var ok = M._wv_init(name);
      M._free(name);
      if (!ok) return WA.fail(M.UTF8ToString(M._wv_error()));
      var at = M._malloc(bytes.length || 1);
      M.HEAPU8.set(bytes, at);
      ok = M._wv_load(at, bytes.length);
      M._free(at);
      if (!ok) return WA.fail('The prototype could not be opened: ' + M.UTF8ToString(M._wv_error()));
      var pictures = [];
      for (var i = 0; i < M._wv_picture_count(); ++i) {
        var length = M._wv_picture_length(i);
        if (!length) continue;
        var png = M.HEAPU8.slice(M._wv_picture_bytes(i), M._wv_picture_bytes(i) + length);
        pictures.push(WA.decodePicture(png).then(function (index, image) {
          var p = M._malloc(image.data.length);
          M.HEAPU8.set(image.data, p);
          M._wv_set_picture_pixels(index, image.width, image.height, p);
          M._free(p);
        }.bind(null, i), function () { /* an undecodable picture is not drawn */ }));
      }
      return Promise.all(pictures).then(function () { WA.play(canvas); });
    }).catch(function (error) {
      WA.fail('This browser cannot show the prototype: ' + error);
    });
  },

  play: function (canvas) {
    var M = WA.module;
    var now = function () { return performance.now() / 1000; };
    // When an event was made, on the clock of the frames: the browser's own time of it (it may have waited while the
    // page was busy), never after now.
    var madeAt = function (e) {
      var made = e.timeStamp / 1000, at = now();
      return made > 0 && made <= at ? made : at;
    };
    var interval = M._wv_refresh_interval();
    // Frames are asked for while the prototype moves; at rest none are, until input, a resize or a timer of the
    // prototype (a long press held) that falls due.
    var asked = false, timer = null;
    var wake = function () {
      if (timer !== null) clearTimeout(timer);
      timer = null;
      if (asked) return;
      asked = true;
      requestAnimationFrame(frame);
    };
    var send = function (type, event, scrollX, scrollY) {
      var box = canvas.getBoundingClientRect();
      M._wv_event(type, event.clientX - box.left, event.clientY - box.top, box.width, box.height,
                  scrollX || 0, scrollY || 0, madeAt(event));
      wake();
    };
    // Input types: 0 down, 1 move, 2 up, 3 drag, 4 scroll.
    var down = false;
    canvas.addEventListener('pointerdown', function (e) {
      if (e.button !== 0) return;
      down = true;
      try {
        canvas.setPointerCapture(e.pointerId);
      } catch (error) { /* a pointer the browser does not track (a synthetic one) */ }
      send(0, e);
      e.preventDefault();
    });
    // Every move the browser folded into this one (it does while the page is busy), each at its own time: a drag's
    // speed at its release is measured between its last two moves.
    canvas.addEventListener('pointermove', function (e) {
      var moves = e.getCoalescedEvents ? e.getCoalescedEvents() : [];
      if (!moves.length) moves = [e];
      for (var i = 0; i < moves.length; ++i) send(down ? 3 : 1, moves[i]);
    });
    var up = function (e) {
      if (!down) return;
      down = false;
      send(2, e);
    };
    canvas.addEventListener('pointerup', up);
    canvas.addEventListener('pointercancel', up);
    canvas.addEventListener('pointerleave', function (e) {
      if (down) return;
      M._wv_event(1, -1000, -1000, 1, 1, 0, 0, madeAt(e));
      wake();
    });
    // Pixel deltas are points, as a trackpad's are in the preview; a line is a third of a wheel notch, a page
    // three notches; a notch scrolls 20 points.
    canvas.addEventListener('wheel', function (e) {
      var unit = e.deltaMode === 1 ? 20 / 3 : e.deltaMode === 2 ? 60 : 1;
      send(4, e, e.deltaX * unit, e.deltaY * unit);
      e.preventDefault();
    }, { passive: false });
    var frame = function () {
      asked = false;
      var scale = window.devicePixelRatio || 1;
      var width = Math.max(1, Math.round(canvas.clientWidth * scale));
      var height = Math.max(1, Math.round(canvas.clientHeight * scale));
      if (canvas.width !== width) canvas.width = width;
      if (canvas.height !== height) canvas.height = height;
      var still = M._wv_frame(now(), width, height, scale);
      WA.frames += 1;
      if (WA.onframe) WA.onframe(canvas);
      if (!(still > interval)) wake();
      else if (isFinite(still)) timer = setTimeout(wake, (still - interval) * 1000);
    };
    // A new size of the canvas (the window's, or the display's scale) clears it: it is drawn again.
    window.addEventListener('resize', wake);
    // True while no frame is asked for and no timer waits.
    WA.resting = function () { return !asked && timer === null; };
    wake();
  }
};
window.addEventListener('load', function () { WA.start(); });
