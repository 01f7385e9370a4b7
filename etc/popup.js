<script>
/* Pop-up blocker inserted by the proxy: a page may open a new window only right after a click or
   a key press, never by itself. */
(function () {
  var openWindow = window.open;
  var allowedUntil = 0;
  function allowBriefly() { allowedUntil = Date.now() + 1000; }
  window.addEventListener("click", allowBriefly, true);
  window.addEventListener("keydown", allowBriefly, true);
  window.open = function () {
    if (Date.now() <= allowedUntil) {
      return openWindow.apply(window, arguments);
    }
    if (window.console) { window.console.info("pop-up window blocked"); }
    return null;
  };
})();
</script>
