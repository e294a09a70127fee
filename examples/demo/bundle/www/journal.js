// The journal page of the demo: a note every tickSeconds seconds (the app sets it before the
// page runs; 5 by default) at a level that goes round, and now and then an uncaught error.
var levels = ['log', 'info', 'warn', 'error', 'debug'];
var plants = ['tomatoes', 'basil', 'roses', 'mint', 'lavender'];
var tick = 0;

function note() {
  tick++;
  var level = levels[(tick - 1) % levels.length];
  var plant = plants[(tick - 1) % plants.length];
  console[level]('journal note ' + tick + ': the ' + plant + ' look ' + (tick % 2 ? 'thirsty' : 'fine'),
                 {tick: tick, plant: plant, moisture: (tick * 37) % 100});
  if (tick % 4 === 0) {
    setTimeout(function () {
      throw new Error('the watering can is empty (note ' + tick + ')');
    }, 0);
  }
}

console.info('Garden journal ready; notes every ' + (window.tickSeconds || 5) + ' s');
setInterval(note, (window.tickSeconds || 5) * 1000);
