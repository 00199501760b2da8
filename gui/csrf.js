// Every request the page sends carries the CSRF token that the login set as a cookie. The cookie
// is read once, when the page loads; a later login loads a new page, which reads it afresh.
(function () {
  "use strict";
  function readCookie(name) {
    var cookies = document.cookie;
    var start = cookies.indexOf(name + "=");
    if (start < 0) return null;
    start += name.length + 1;
    var end = cookies.indexOf(";", start);
    var value = cookies.substring(start, end < 0 ? cookies.length : end);
    try {
      return decodeURIComponent(value);
    } catch (e) {
      return value;
    }
  }
  var token = String(readCookie("pernu-csrf-token"));
  var send = XMLHttpRequest.prototype.send;
  XMLHttpRequest.prototype.send = function () {
    this.setRequestHeader("X-CSRF-Token", token);
    return send.apply(this, arguments);
  };
})();
