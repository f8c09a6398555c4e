// Reads a screenshot back in the browser itself: the player draws from a
// worker, so its canvas cannot be read from the page; what reached the
// screen can. Returns the colours at the given points (fractions of the
// picture's width and height) and how many distinct colours it holds.
export async function screenshotColours(page, png, points = []) {
  return page.evaluate(async ({ dataUrl, points }) => {
    const image = new Image();
    image.src = dataUrl;
    await image.decode();
    const c = document.createElement('canvas');
    c.width = image.width;
    c.height = image.height;
    const ctx = c.getContext('2d');
    ctx.drawImage(image, 0, 0);
    const { data } = ctx.getImageData(0, 0, c.width, c.height);
    const seen = new Set();
    for (let i = 0; i < data.length; i += 4 * 7) seen.add((data[i] >> 4) << 8 | (data[i + 1] >> 4) << 4 | data[i + 2] >> 4);
    const at = points.map(([fx, fy]) => {
      const i = 4 * (Math.floor(fy * (c.height - 1)) * c.width + Math.floor(fx * (c.width - 1)));
      return [data[i], data[i + 1], data[i + 2]];
    });
    return { distinct: seen.size, at };
  }, { dataUrl: 'data:image/png;base64,' + png.toString('base64'), points });
}
