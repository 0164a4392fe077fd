// The crop tool of the panel's picture forms (forms marked data-crop): the
// chosen image lies on a 256 x 256 canvas that it always covers, moved by
// mouse, pen, finger or arrow keys and enlarged with the slider. On submit
// the visible square goes along as a PNG data address in "cropped", in
// place of the file.
(function () {
  "use strict";
  var SIDE = 256;
  var CENTRE = SIDE / 2;

  function setUp(form) {
    var cropped = form.querySelector('input[name="cropped"]');
    var file = form.querySelector('input[type="file"]');
    var tool = form.querySelector(".crop-tool");
    var canvas = form.querySelector(".crop-canvas");
    var zoom = form.querySelector(".crop-zoom");
    if (!cropped || !file || !tool || !canvas || !zoom) return;
    var ctx = canvas.getContext("2d");
    var image = null; // the loaded ImageBitmap
    var x = 0, y = 0, z = 1;
    var drag = null; // the captured pointer and where it was last
    var choice = 0; // counts choices, so a slow load of an older one is dropped

    function scale() {
      return Math.max(SIDE / image.width, SIDE / image.height) * z;
    }

    function draw() {
      if (!image) return;
      var s = scale();
      x = Math.min(0, Math.max(SIDE - image.width * s, x));
      y = Math.min(0, Math.max(SIDE - image.height * s, y));
      ctx.clearRect(0, 0, SIDE, SIDE);
      ctx.drawImage(image, x, y, image.width * s, image.height * s);
    }

    function forget() {
      if (image) image.close();
      image = null;
      drag = null;
      cropped.value = "";
      tool.hidden = true;
      z = 1;
      zoom.value = "1";
      x = 0;
      y = 0;
    }

    file.addEventListener("change", function () {
      forget();
      var mine = ++choice;
      var chosen = file.files && file.files[0];
      if (!chosen) return;
      // Decoded straight from the file: no object address to hand out or
      // take back. A file the browser cannot read is sent as it is, and the
      // server answers for it.
      createImageBitmap(chosen).then(function (bitmap) {
        if (mine !== choice) {
          bitmap.close();
          return;
        }
        image = bitmap;
        var s = scale();
        x = (SIDE - image.width * s) / 2;
        y = (SIDE - image.height * s) / 2;
        tool.hidden = false;
        draw();
      }, function () {});
    });

    zoom.addEventListener("input", function () {
      var next = Number(zoom.value);
      if (!image) {
        z = next;
        return;
      }
      // The image point under the canvas centre stays there.
      var s = scale();
      var px = (CENTRE - x) / s;
      var py = (CENTRE - y) / s;
      z = next;
      s = scale();
      x = CENTRE - px * s;
      y = CENTRE - py * s;
      draw();
    });

    canvas.addEventListener("pointerdown", function (event) {
      if (!image || drag) return;
      event.preventDefault();
      canvas.setPointerCapture(event.pointerId);
      canvas.classList.add("dragging");
      drag = { id: event.pointerId, x: event.clientX, y: event.clientY };
    });
    canvas.addEventListener("pointermove", function (event) {
      if (!drag || event.pointerId !== drag.id) return;
      // Screen pixels to canvas pixels: the canvas may be shown smaller.
      x += ((event.clientX - drag.x) * SIDE) / (canvas.clientWidth || SIDE);
      y += ((event.clientY - drag.y) * SIDE) / (canvas.clientHeight || SIDE);
      drag.x = event.clientX;
      drag.y = event.clientY;
      draw();
    });
    function release(event) {
      if (!drag || event.pointerId !== drag.id) return;
      drag = null;
      canvas.classList.remove("dragging");
    }
    canvas.addEventListener("pointerup", release);
    canvas.addEventListener("pointercancel", release);
    canvas.addEventListener("lostpointercapture", release);

    var arrows = {
      ArrowLeft: [-1, 0],
      ArrowRight: [1, 0],
      ArrowUp: [0, -1],
      ArrowDown: [0, 1],
    };
    canvas.addEventListener("keydown", function (event) {
      var way = arrows[event.key];
      if (!image || !way || event.altKey || event.ctrlKey || event.metaKey) return;
      event.preventDefault();
      var step = event.shiftKey ? 20 : 5;
      x += way[0] * step;
      y += way[1] * step;
      draw();
    });

    form.addEventListener("submit", function () {
      if (!image) return;
      draw();
      cropped.value = canvas.toDataURL("image/png");
      // The square is all the server uses: leaving the file out keeps a
      // large photo from pushing the form past its size limit. A page
      // brought back from the history gets the field back.
      file.disabled = true;
    });
    window.addEventListener("pageshow", function () {
      file.disabled = false;
    });
  }

  document.addEventListener("DOMContentLoaded", function () {
    var forms = document.querySelectorAll("form[data-crop]");
    for (var i = 0; i < forms.length; i++) setUp(forms[i]);
  });
})();
