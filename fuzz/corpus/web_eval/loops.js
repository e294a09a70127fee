for (var i = 0; i < 3; i++) { while (i) break; }
function f() { 'use strict'; return /for(;;)/.test('x'); } f()