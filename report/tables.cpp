// placeholder until the table writer lands
